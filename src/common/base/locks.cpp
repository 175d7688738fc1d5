#include "common/base/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <csignal>
#include <map>

#include "common/base/file_names.h"
#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/new_file.h"
#include "common/base/paths.h"

namespace pellar {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

lock_wait_allowance* allowance_in_force = nullptr;

}  // namespace

lock_wait_allowance::lock_wait_allowance(std::chrono::nanoseconds total)
    : outer_(std::exchange(allowance_in_force, this)),
      left_(std::max(outer_ == nullptr ? total : std::min(total, outer_->left_),
                     std::chrono::nanoseconds(0))) {}

lock_wait_allowance::~lock_wait_allowance() { allowance_in_force = outer_; }

// One wait for a lock. It ends after its own time, or sooner when the allowance in force is spent,
// and takes the time that it lasted from every allowance in force.
class lock_wait {
 public:
  explicit lock_wait(std::chrono::nanoseconds wait)
      : start_(steady::now()),
        is_cut_(allowance_in_force != nullptr && allowance_in_force->left_ < wait),
        limit_(start_ + (is_cut_ ? allowance_in_force->left_ : wait)) {}
  lock_wait(const lock_wait&) = delete;
  lock_wait& operator=(const lock_wait&) = delete;
  lock_wait(lock_wait&&) = delete;
  lock_wait& operator=(lock_wait&&) = delete;
  ~lock_wait() {
    const auto spent = steady::now() - start_;
    for (auto* allowance = allowance_in_force; allowance != nullptr;
         allowance = allowance->outer_) {
      allowance->left_ = std::max<std::chrono::nanoseconds>(allowance->left_ - spent, 0ns);
    }
  }

  [[nodiscard]] steady::time_point limit() const { return limit_; }

  // Logs why the lock was not taken.
  template <class... Args>
  void give_up(fmt::format_string<Args...> format, Args&&... args) const {
    const std::string waited = fmt::format(format, std::forward<Args>(args)...);
    // Whoever reads the log must not look for a holder that kept the lock for the whole wait.
    if (is_cut_ && limit_ <= start_) {
      log_failure(FILES, "{}: this change has spent its time to wait for locks", waited);
    } else {
      log_failure(FILES, "gave up waiting for {}", waited);
    }
  }

 private:
  steady::time_point start_;
  bool is_cut_;
  steady::time_point limit_;
};

namespace {

enum class flock_result { locked, timed_out, stopped, failed };

// A lock that another process holds.
bool is_held_elsewhere(int error) { return error == EWOULDBLOCK || error == EACCES; }

// The kernel's lock, waited for until the limit. `try_lock(blocks)` asks for it once, and fails
// with EINTR, EWOULDBLOCK or EACCES where it is not had yet.
template <typename lock_call>
flock_result lock_until(const lock_call& try_lock, steady::time_point limit) {
  if (try_lock(false)) return flock_result::locked;
  if (errno != EINTR && !is_held_elsewhere(errno)) return flock_result::failed;
  if (steady::now() >= limit) return flock_result::timed_out;
  // A lock call that blocks keeps the turn that the kernel gives, but would wait without end
  // behind a holder that is stopped.
  const wake_up_call alarm(limit - steady::now());
  while (!try_lock(alarm.is_set())) {
    if (errno != EINTR && !is_held_elsewhere(errno)) return flock_result::failed;
    if (stop_requested()) return flock_result::stopped;
    if (steady::now() >= limit) return flock_result::timed_out;
    if (!alarm.is_set()) sleep_for(10ms);
  }
  return flock_result::locked;
}

flock_result flock_until(int fd, int operation, steady::time_point limit) {
  return lock_until([&](bool blocks) { return flock(fd, operation | (blocks ? 0 : LOCK_NB)) == 0; },
                    limit);
}

// A lock of the whole file that belongs to the open file, as flock's does, and not to the process.
bool set_record_lock(int fd, short type, bool blocks) {
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  return fcntl(fd, blocks ? F_OFD_SETLKW : F_OFD_SETLK, &whole) == 0;
}

std::string in_directory_of(const std::string& path, std::string_view name) {
  const auto directory = split_path(path).directory;
  return fmt::format("{}{}{}", directory, directory.empty() ? "" : "/", name);
}

std::string lock_name(const std::string& path) {
  return in_directory_of(path, lock_file_name(split_path(path).file));
}

std::string taker_name(const std::string& path) {
  return in_directory_of(path, taker_file_name(split_path(path).file, getpid()));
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

// The process id that a lock file holds, as decimal digits and a newline.
std::optional<pid_t> holder_of(int fd) {
  std::array<char, 24> text{};
  const ssize_t size = pread(fd, text.data(), text.size(), 0);
  if (size < 2 || text[size - 1] != '\n') return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + size - 1, pid);
  if (error != std::errc() || end != text.data() + size - 1 || pid <= 0) return std::nullopt;
  return pid;
}

long broken_locks = 0;

// A process that has ended but is not yet collected by its parent still takes signals, though it
// holds nothing any more. Where no one collects orphans, as under an init that does not, one whose
// parent was killed with it stays so for good.
bool is_zombie(pid_t pid) {
  const auto status = read_file(fmt::format("/proc/{}/stat", pid));
  const std::size_t name_end = status ? status->rfind(')') : std::string::npos;
  if (name_end == std::string::npos || name_end + 2 >= status->size()) return false;
  const char state = (*status)[name_end + 2];
  return state == 'Z' || state == 'X';
}

// A holder that runs as another user lives too, though it may not be signalled.
bool has_ended(pid_t holder, const std::string& name) {
  if (holder == getpid()) return !held.holders.contains(name);
  if (kill(holder, 0) != 0 && errno == ESRCH) return true;
  return is_zombie(holder);
}

bool same_file(int fd, const std::string& name) {
  struct stat opened {};
  struct stat named {};
  return fstat(fd, &opened) == 0 && stat(name.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Whether the file that `name` names holds the id of a process that has ended, and, if so, its
// removal. Those who find the same file take turns under the kernel's lock of it, and only the
// first finds it still in place, so none removes one that another has made since under that name.
// A turn ends when its taker closes the file.
std::optional<pid_t> remove_if_ended(const std::string& name, steady::time_point limit,
                                     std::optional<pid_t> expected = std::nullopt) {
  const unique_fd fd = open_file(name, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  if (flock_until(fd.get(), LOCK_EX, limit) != flock_result::locked || !same_file(fd.get(), name)) {
    return std::nullopt;
  }
  const auto holder = holder_of(fd.get());
  if (!holder || (expected && holder != expected) || !has_ended(*holder, name) ||
      unlink(name.c_str()) != 0) {
    return std::nullopt;
  }
  return holder;
}

// True when the lock is gone: released meanwhile, or left by a process that no longer runs on
// this host and removed here.
bool remove_if_stale(const std::string& path, const std::string& name, steady::time_point limit) {
  const auto holder = remove_if_ended(name, limit);
  if (!holder) return access(name.c_str(), F_OK) != 0 && errno == ENOENT;
  ++broken_locks;
  pellard_log(L_LOG_WARNING, FILES, "broke the lock on '{}': its holder, process {}, has ended",
              path, *holder);
  return true;
}

// The temporary file of a taker, which holds the taker's id from the moment it has its name, so
// that whoever finds it left can tell; where the file system cannot make a file without a name,
// from just after.
unique_fd create_taker_file(const std::string& name) {
  const std::string id = fmt::format("{}\n", getpid());
  const auto write_id = [&](int fd) {
    return pwrite(fd, id.data(), id.size(), 0) == static_cast<ssize_t>(id.size());
  };
  const auto directory = split_path(name).directory;
  if (unique_fd anonymous =
          open_file(directory.empty() ? "." : directory, O_TMPFILE | O_RDWR, 0644);
      anonymous && write_id(anonymous.get())) {
    const std::string self = fmt::format("/proc/self/fd/{}", anonymous.get());
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return anonymous;
    }
    if (errno == EEXIST) return {};
  }
  unique_fd temporary = open_file(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  // A lock that has not got it, as on a full disk, is still a lock, and is waited for.
  if (temporary) static_cast<void>(write_id(temporary.get()));
  return temporary;
}

// Removes a file when it goes out of scope.
class removal_of {
 public:
  explicit removal_of(const std::string& path) : path_(path) {}
  removal_of(const removal_of&) = delete;
  removal_of& operator=(const removal_of&) = delete;
  removal_of(removal_of&&) = delete;
  removal_of& operator=(removal_of&&) = delete;
  ~removal_of() {
    const errno_keeper keeper;
    unlink(path_.c_str());
  }

 private:
  const std::string& path_;
};

bool link_when_free(const std::string& temporary, const std::string& path,
                    std::chrono::seconds wait) {
  const std::string name = lock_name(path);
  const lock_wait waiting(wait);
  for (auto pause = 100us; link(temporary.c_str(), name.c_str()) != 0;) {
    if (errno == EINTR) continue;
    if (errno != EEXIST) {
      return log_failure(FILES, "dot locking link error attempting to get lock on '{}': {}", path,
                         errno_text());
    }
    if (remove_if_stale(path, name, waiting.limit())) continue;
    const auto now = steady::now();
    if (now >= waiting.limit() ||
        !sleep_for(std::min<steady::duration>(pause, waiting.limit() - now))) {
      waiting.give_up("the lock on '{}': remove '{}' if its holder is gone", path, name);
      errno = EEXIST;
      return false;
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
  const std::string temporary_name = taker_name(path);
  unlink(temporary_name.c_str());  // left by a dead process that had this id
  const unique_fd temporary = create_taker_file(temporary_name);
  if (!temporary) {
    log_failure(FILES, "unable to create temporary lock file '{}': {}", temporary_name,
                errno_text());
    return std::nullopt;
  }
  const removal_of remover{temporary_name};
  if (!link_when_free(temporary_name, path, wait)) return std::nullopt;
  // The site's user must be able to read and remove a lock that a killed holder left. Given away
  // only now, for who may link a file of another user is not sure.
  static_cast<void>(give_to_owner_of(temporary.get(), parent_directory(lock_name(path))));
  pellard_log(L_LOG_DEBUG, FILES, "established dot lock on '{}'", path);
  return dot_lock(path);
}

dot_lock::~dot_lock() {
  const errno_keeper keeper;
  if (!path_.empty()) release_dot_lock(path_);
}

bool dot_lock_exists(const std::string& path) { return file_exists(lock_name(path)); }

bool dot_lock_is_held(const std::string& path) {
  const std::string name = lock_name(path);
  const unique_fd fd = open_file(name, O_RDONLY);
  if (!fd) return errno != ENOENT;
  const auto holder = holder_of(fd.get());
  return !holder || !has_ended(*holder, name);
}

bool release_dot_lock(const std::string& path) {
  const std::string name = lock_name(path);
  held.holders.erase(name);
  if (unlink(name.c_str()) != 0) {
    return log_failure(FILES, "could not remove lockfile '{}': {}", name, errno_text());
  }
  pellard_log(L_LOG_DEBUG, FILES, "released dot lock on '{}'", path);
  return true;
}

bool remove_abandoned_taker_file(const std::string& path) {
  const auto taker = taker_in_name(split_path(path).file);
  return taker && *taker != getpid() && remove_if_ended(path, steady::now(), *taker).has_value();
}

std::optional<locked_file> get_file_lock(const std::string& path, std::chrono::seconds wait) {
  auto lock = dot_lock::take(path, wait);
  if (!lock) return std::nullopt;
  unique_fd fd = open_or_create(path, O_WRONLY | O_APPEND);
  if (!fd) {
    log_failure(FILES, "could not open file '{}': {}", path, errno_text());
    return std::nullopt;
  }
  return locked_file{std::move(*lock), std::move(fd)};
}

std::optional<kernel_lock> kernel_lock::take(int fd, kind wanted, std::chrono::seconds wait,
                                             std::string_view name) {
  return take_as(fd, wanted, by_flock, wait, name);
}

std::optional<kernel_lock> kernel_lock::take_of_records(int fd, kind wanted,
                                                        std::chrono::seconds wait,
                                                        std::string_view name) {
  return take_as(fd, wanted, by_records, wait, name);
}

std::optional<kernel_lock> kernel_lock::take_as(int fd, kind wanted, way how,
                                                std::chrono::seconds wait, std::string_view name) {
  const lock_wait waiting(wait);
  const auto result =
      how == by_flock
          ? flock_until(fd, wanted == shared ? LOCK_SH : LOCK_EX, waiting.limit())
          : lock_until(
                [&](bool blocks) {
                  return set_record_lock(fd, wanted == shared ? F_RDLCK : F_WRLCK, blocks);
                },
                waiting.limit());
  switch (result) {
    case flock_result::locked:
      return kernel_lock(fd, how);
    case flock_result::timed_out:
      waiting.give_up("the lock on '{}'", name);
      errno = EWOULDBLOCK;
      return std::nullopt;
    case flock_result::failed:
      log_failure(FILES, "could not lock '{}': {}", name, errno_text());
      return std::nullopt;
    case flock_result::stopped:
      break;
  }
  return std::nullopt;
}

bool has_exclusive_record_lock(int fd) {
  struct flock whole {};
  whole.l_type = F_RDLCK;
  whole.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_GETLK, &whole) == 0 && whole.l_type == F_WRLCK;
}

kernel_lock::~kernel_lock() {
  const errno_keeper keeper;
  if (fd_ < 0) return;
  if (way_ == by_flock) {
    flock(fd_, LOCK_UN);
  } else {
    set_record_lock(fd_, F_UNLCK, false);
  }
}

std::optional<directory_lock> directory_lock::take(const std::string& path,
                                                   std::chrono::seconds wait) {
  unique_fd fd = open_file(path, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    log_failure(FILES, "could not lock directory '{}': {}", path, errno_text());
    return std::nullopt;
  }
  auto lock = kernel_lock::take(fd.get(), kernel_lock::exclusive, wait, path);
  if (!lock) return std::nullopt;
  return directory_lock{std::move(fd), std::move(*lock)};
}

long broken_lock_count() { return broken_locks; }

}  // namespace pellar
