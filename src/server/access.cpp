#include "server/access.h"

#include <fcntl.h>
#include <syslog.h>
#include <tcpd.h>
#include <unistd.h>

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/config/settings.h"

// libwrap expects its host program to define these.
int allow_severity = LOG_INFO;
int deny_severity = LOG_INFO;

namespace pellar {

access_verdict check_access(const std::string& directive) {
  // libwrap opens each file of rules in turn, and finds no rule in one that it cannot open.
  if (const unique_fd spare(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)); !spare && errno != EBADF) {
    log_failure(CLIENT, "could not read the access rules for '{}': {}", directive, errno_text());
    return access_verdict::unknown;
  }
  hosts_allow_table = const_cast<char*>(get_security_allow().c_str());
  hosts_deny_table = const_cast<char*>(get_security_deny().c_str());
  request_info request{};
  request_init(&request, RQ_FILE, STDIN_FILENO, RQ_DAEMON, directive.c_str(), 0);
  sock_host(&request);
  return hosts_access(&request) != 0 ? access_verdict::allowed : access_verdict::refused;
}

}  // namespace pellar
