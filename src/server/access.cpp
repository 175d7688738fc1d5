#include "server/access.h"

#include <syslog.h>
#include <tcpd.h>
#include <unistd.h>

#include "common/config/settings.h"

// libwrap expects its host program to define these.
int allow_severity = LOG_INFO;
int deny_severity = LOG_INFO;

namespace pellar {

bool authorized_directive(const std::string& directive) {
  hosts_allow_table = const_cast<char*>(get_security_allow().c_str());
  hosts_deny_table = const_cast<char*>(get_security_deny().c_str());
  request_info request{};
  request_init(&request, RQ_FILE, STDIN_FILENO, RQ_DAEMON, directive.c_str(), 0);
  sock_host(&request);
  return hosts_access(&request) != 0;
}

}  // namespace pellar
