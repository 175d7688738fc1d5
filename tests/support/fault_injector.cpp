// Makes a program's writes, syncs and renames fail, or kills it at one of them.
//
//   FAULT_AT    which of those calls, counted from 1 in each process
//   FAULT_KIND  "once", "lasting" (every write that needs new space, from there on), "kill" or
//               "stop" (SIGSTOP, after which the call goes through; only while no mark exists)
//   FAULT_PATH  only calls on paths that hold this text count
//   FAULT_MARK  a file that is made when the fault has struck
//   FAULT_FORK  fork fails while this file exists
//   FAULT_NAMES "1": links and unlinks count too
//
// Files opened for appending are logs, and are left alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

std::string_view setting(const char* name) {
  const char* const value = std::getenv(name);
  return value == nullptr ? "" : value;
}

bool strikes(std::string_view path, bool needs_space) {
  static long count = 0;
  const long at = std::atol(setting("FAULT_AT").data());
  if (at == 0 || path.find(setting("FAULT_PATH")) == std::string_view::npos) return false;
  ++count;
  if (setting("FAULT_KIND") == "lasting" ? count < at || !needs_space : count != at) return false;
  const bool stops = setting("FAULT_KIND") == "stop";
  if (stops && access(setting("FAULT_MARK").data(), F_OK) == 0) return false;
  close(creat(setting("FAULT_MARK").data(), 0666));
  if (setting("FAULT_KIND") == "kill") raise(SIGKILL);
  if (stops) {
    raise(SIGSTOP);
    return false;
  }
  errno = ENOSPC;
  return true;
}

bool strikes(int fd, bool is_write) {
  struct stat status {};
  if (fd <= STDERR_FILENO || (fcntl(fd, F_GETFL) & O_APPEND) != 0 || fstat(fd, &status) != 0 ||
      !(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))) {
    return false;
  }
  std::array<char, 32> link{};
  std::array<char, 1024> path{};
  std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", fd);
  return readlink(link.data(), path.data(), path.size() - 1) > 0 &&
         strikes(path.data(), is_write && lseek(fd, 0, SEEK_CUR) >= status.st_size);
}

template <class Function>
Function* real(Function* /*like*/, const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
  return strikes(fd, true) ? -1 : real(write, "write")(fd, data, size);
}

int fsync(int fd) { return strikes(fd, false) ? -1 : real(fsync, "fsync")(fd); }

int rename(const char* from, const char* to) noexcept {
  return strikes(to, false) ? -1 : real(rename, "rename")(from, to);
}

int link(const char* from, const char* to) noexcept {
  return setting("FAULT_NAMES") == "1" && strikes(to, false) ? -1 : real(link, "link")(from, to);
}

int unlink(const char* path) noexcept {
  return setting("FAULT_NAMES") == "1" && strikes(path, false) ? -1 : real(unlink, "unlink")(path);
}

int unlinkat(int directory, const char* path, int flags) noexcept {
  return setting("FAULT_NAMES") == "1" && strikes(path, false)
             ? -1
             : real(unlinkat, "unlinkat")(directory, path, flags);
}

pid_t fork() noexcept {
  if (access(setting("FAULT_FORK").data(), F_OK) != 0) return real(fork, "fork")();
  errno = EAGAIN;
  return -1;
}
}
