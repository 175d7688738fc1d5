#include "common/base/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>

#include "common/base/log.h"
#include "common/base/new_file.h"
#include "common/base/paths.h"

namespace pellar {
namespace {

using namespace std::chrono_literals;

std::string lock_name(const std::string& path, std::string_view middle = {}) {
  const auto [directory, file] = split_path(path);
  return fmt::format("{}{}.{}{}.lock", directory, directory.empty() ? "" : "/", file, middle);
}

// Releases the dot locks of a process that exits without unwinding, as it does when memory runs
// out or the log cannot be opened.
struct held_locks {
  std::map<std::string, pid_t> holders;

  ~held_locks() {
    for (const auto& [name, holder] : holders) {
      if (holder == getpid()) unlink(name.c_str());
    }
  }
} held;

bool link_when_free(const std::string& temporary, const std::string& path,
                    std::chrono::seconds wait) {
  const std::string name = lock_name(path);
  const auto limit = std::chrono::steady_clock::now() + wait;
  for (auto pause = 100us; link(temporary.c_str(), name.c_str()) != 0;) {
    if (errno == EINTR) continue;
    if (errno != EEXIST) {
      return log_failure(FILES, "dot locking link error attempting to get lock on '{}': {}", path,
                         errno_text());
    }
    if (has_passed(limit) || !sleep_for(pause)) {
      errno = EEXIST;
      return log_failure(FILES,
                         "gave up waiting for the lock on '{}': remove '{}' if its holder is gone",
                         path, name);
    }
    pause = std::min<std::chrono::microseconds>(2 * pause, 10ms);
  }
  held.holders[name] = getpid();
  return true;
}

}  // namespace

std::optional<dot_lock> dot_lock::take(const std::string& path, std::chrono::seconds wait) {
  if (path.empty()) return std::nullopt;
  const stop_guard guard;
  const std::string temporary_name = lock_name(path, fmt::format(".{}", getpid()));
  unlink(temporary_name.c_str());  // left by a dead process that had this id
  const auto temporary = new_file::create(temporary_name, 0644);
  if (!temporary) {
    log_failure(FILES, "unable to create temporary lock file '{}': {}", temporary_name,
                errno_text());
    return std::nullopt;
  }
  if (!link_when_free(temporary_name, path, wait)) return std::nullopt;
  pellard_log(L_LOG_DEBUG, FILES, "established dot lock on '{}'", path);
  return dot_lock(path);
}

dot_lock::~dot_lock() {
  const errno_keeper keeper;
  if (!path_.empty()) release_dot_lock(path_);
}

bool dot_lock_exists(const std::string& path) { return file_exists(lock_name(path)); }

bool release_dot_lock(const std::string& path) {
  const std::string name = lock_name(path);
  held.holders.erase(name);
  if (unlink(name.c_str()) != 0) {
    return log_failure(FILES, "could not remove lockfile '{}': {}", name, errno_text());
  }
  pellard_log(L_LOG_DEBUG, FILES, "released dot lock on '{}'", path);
  return true;
}

std::optional<locked_file> get_file_lock(const std::string& path, std::chrono::seconds wait) {
  auto lock = dot_lock::take(path, wait);
  if (!lock) return std::nullopt;
  unique_fd fd = open_file(path, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd) {
    log_failure(FILES, "could not open file '{}': {}", path, errno_text());
    return std::nullopt;
  }
  return locked_file{std::move(*lock), std::move(fd)};
}

std::optional<kernel_lock> kernel_lock::take(int fd, kind wanted) {
  while (flock(fd, wanted == shared ? LOCK_SH : LOCK_EX) != 0) {
    if (errno != EINTR || stop_requested()) return std::nullopt;
  }
  return kernel_lock(fd);
}

kernel_lock::~kernel_lock() {
  const errno_keeper keeper;
  if (fd_ >= 0) flock(fd_, LOCK_UN);
}

std::optional<directory_lock> directory_lock::take(const std::string& path) {
  unique_fd fd = open_file(path, O_RDONLY | O_DIRECTORY);
  auto lock = fd ? kernel_lock::take(fd.get(), kernel_lock::exclusive) : std::nullopt;
  if (!lock) {
    log_failure(FILES, "could not lock directory '{}': {}", path, errno_text());
    return std::nullopt;
  }
  return directory_lock{std::move(fd), std::move(*lock)};
}

}  // namespace pellar
