// Locks between processes.
//
// The dot lock of "dir/name" is the file "dir/.name.lock", taken by linking a temporary file to
// it. It is what writers of a shared file agree on, and an operator can see it. It holds its
// holder's process id, in decimal and with a newline, so that a taker that finds it left by a
// process that no longer runs on this host removes it, logs that, and takes the lock. A lock
// without a readable id, or whose holder runs, is waited for. On storage shared between hosts a
// holder on another host cannot be seen: such a lock is the operator's to remove.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/files.h"
#include "common/base/signals.h"

namespace pellar {

// How long a writer waits: for the master file list or an SOA file, and for any other file.
inline constexpr std::chrono::seconds placeholder_wait{5};
inline constexpr std::chrono::seconds file_lock_wait{60};

// While one exists, every wait of this process for a lock draws on it, so that a change that takes
// several locks one after another waits no longer in all than the allowance, however many tries it
// makes. Once it is spent, a lock that is held is tried once and not waited for. An allowance made
// while another is in force has at most what that one has left, and what it spends is spent from
// both.
class lock_wait_allowance {
 public:
  explicit lock_wait_allowance(std::chrono::nanoseconds total);
  lock_wait_allowance(const lock_wait_allowance&) = delete;
  lock_wait_allowance& operator=(const lock_wait_allowance&) = delete;
  lock_wait_allowance(lock_wait_allowance&&) = delete;
  lock_wait_allowance& operator=(lock_wait_allowance&&) = delete;
  ~lock_wait_allowance();

  [[nodiscard]] std::chrono::nanoseconds left() const { return left_; }

 private:
  friend class lock_wait;

  lock_wait_allowance* outer_;
  std::chrono::nanoseconds left_;
};

// Holds the dot lock of a path until it goes out of scope.
class dot_lock {
 public:
  // Empty, and logged, when another process still holds the lock after `wait`, or when the
  // allowance in force is spent.
  [[nodiscard]] static std::optional<dot_lock> take(const std::string& path,
                                                    std::chrono::seconds wait);
  dot_lock(dot_lock&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  dot_lock& operator=(dot_lock&& other) noexcept {
    std::swap(path_, other.path_);
    return *this;
  }
  ~dot_lock();

 private:
  explicit dot_lock(std::string path) : path_(std::move(path)) {}

  stop_guard guard_;
  std::string path_;
};

bool dot_lock_exists(const std::string& path);
// Whether the lock exists and is not known to be stale.
bool dot_lock_is_held(const std::string& path);
inline bool placeholder_lock_exists(const std::string& path) { return dot_lock_exists(path); }
// Removes the lock, whoever took it.
bool release_dot_lock(const std::string& path);
// Removes what may be the temporary file of a lock's taker, named ".<file>.<process id>.lock", when
// the id inside is that of its name and its process no longer runs: one killed while it took the
// lock leaves it. The lock of a file named "<file>.<digits>" has that shape too, but holds its
// holder's id. True when removed.
bool remove_abandoned_taker_file(const std::string& path);

// How many locks of ended holders this process has broken: each tells that a program was killed,
// and may have left more behind.
long broken_lock_count();

struct locked_file {
  dot_lock lock;
  unique_fd fd;
};

// Opens a file for appending under its dot lock.
[[nodiscard]] std::optional<locked_file> get_file_lock(const std::string& path,
                                                       std::chrono::seconds wait);

// The kernel's lock on an open file or directory, which cannot outlive its holder.
class kernel_lock {
 public:
  enum kind { shared, exclusive };

  // Empty when a stop is requested, and, logged with `name`, when another process still holds the
  // lock after `wait` or the allowance in force is spent: a holder that is stopped keeps it for as
  // long as it stays so. `fd` must outlive the lock.
  [[nodiscard]] static std::optional<kernel_lock> take(int fd, kind wanted,
                                                       std::chrono::seconds wait,
                                                       std::string_view name);
  // The same, by a lock of the file's records (fcntl's, of the open file), of which an exclusive
  // one needs `fd` open for writing: those who may only read the file cannot hold off its readers.
  // The two kinds of lock do not see each other.
  [[nodiscard]] static std::optional<kernel_lock> take_of_records(int fd, kind wanted,
                                                                  std::chrono::seconds wait,
                                                                  std::string_view name);
  kernel_lock(kernel_lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), way_(other.way_) {}
  ~kernel_lock();

 private:
  enum way { by_flock, by_records };
  kernel_lock(int fd, way how) : fd_(fd), way_(how) {}
  static std::optional<kernel_lock> take_as(int fd, kind wanted, way how, std::chrono::seconds wait,
                                            std::string_view name);

  int fd_;
  way way_;
};

// Whether another open file holds an exclusive lock of the records of the file open on `fd`: a
// writer that marks a file so while it works, and whose mark goes with it, can be told from one
// that was killed without taking any lock that would stand in its way.
bool has_exclusive_record_lock(int fd);

// The exclusive kernel lock of a directory.
struct directory_lock {
  unique_fd fd;
  kernel_lock lock;

  [[nodiscard]] static std::optional<directory_lock> take(const std::string& path,
                                                          std::chrono::seconds wait);
};

}  // namespace pellar
