/*
 * Finds this host's name, preferring a form that has a dot in it, and maps the lock operations to
 * lockf.
 */
#include "common/base/compat.h"

#include <netdb.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace pellar {

std::string sys_gethostname() {
  std::array<char, 257> name{};
  // The last byte stays zero, so that a name cut short still ends.
  gethostname(name.data(), name.size() - 1);
  const hostent* const host = gethostbyname(name.data());
  if (host == nullptr) return name.data();
  if (std::strchr(host->h_name, '.') != nullptr) return host->h_name;
  for (char** alias = host->h_aliases; *alias != nullptr; ++alias) {
    if (std::strchr(*alias, '.') != nullptr) return *alias;
  }
  return host->h_name;
}

int sys_file_lock(int fd, file_lock_t op) {
  // Indexed by file_lock_t, so the order must follow that enum.
  constexpr std::array commands = {F_LOCK, F_ULOCK, F_TEST};
  return lockf(fd, commands[op], 0);
}

}  // namespace pellar
