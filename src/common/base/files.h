// Descriptors and simple questions about files. A function that fails leaves the reason in errno
// and logs nothing: the caller knows what the file was for.
#pragma once

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellar {

// Keeps clean-up from overwriting the errno of the failure that caused it.
class errno_keeper {
 public:
  errno_keeper() = default;
  errno_keeper(const errno_keeper&) = delete;
  errno_keeper& operator=(const errno_keeper&) = delete;
  ~errno_keeper() { errno = saved_; }

 private:
  int saved_ = errno;
};

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~unique_fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Programs that are started later do not inherit the descriptor.
unique_fd open_file(const std::string& path, int flags, mode_t mode = 0666);

// Made by root, a file goes to the owner of the directory that it is in, who is the site's user:
// the site's own programs must read, write and remove what root makes there. Anyone else owns what
// it makes. A relative `directory` is taken from `at`.
[[nodiscard]] bool give_to_owner_of(int fd, const std::string& directory, int at = AT_FDCWD);
// Adds the mode bits to what the descriptor is open on, where they are missing.
[[nodiscard]] bool add_mode(int fd, mode_t bits);
// Opens a file, and creates it when it is missing; a file that this call creates is given to the
// owner of its directory.
unique_fd open_or_create(const std::string& path, int flags, int at = AT_FDCWD);

// A file on disk with no name, in TMPDIR or /tmp, open for reading and writing, that goes when it
// is closed, so that a killed process leaves nothing behind. Invalid when none can be made.
unique_fd unnamed_file();

[[nodiscard]] std::optional<std::string> read_all(int fd);
[[nodiscard]] std::optional<std::string> read_file(const std::string& path);

// While one exists, read_file() notes which file it found under each name, or that there was
// none, so that a reader of several files can tell afterwards whether one of them was replaced
// while it read the others. Files are only ever replaced whole, by a rename, which gives the name
// another file; the times and the size also tell a new file that took an old one's number.
class read_files_record {
 public:
  read_files_record();
  read_files_record(const read_files_record&) = delete;
  read_files_record& operator=(const read_files_record&) = delete;
  ~read_files_record();

  void note(const std::string& path, int fd);
  // Whether each name still holds the file that was read, or still none.
  [[nodiscard]] bool unchanged() const;

 private:
  struct seen {
    std::string path;  // full
    std::optional<struct stat> status;
  };
  read_files_record* outer_;
  std::vector<seen> seen_;
};
[[nodiscard]] bool write_all(int fd, std::string_view data);

// Prints for a person, unbuffered. A closed terminal is no reason to fail.
template <class... Args>
void print_to(int fd, fmt::format_string<Args...> format, Args&&... args) {
  static_cast<void>(write_all(fd, fmt::format(format, std::forward<Args>(args)...)));
}

using file_status = struct stat;

std::optional<file_status> get_path_status(const std::string& path);
std::optional<file_status> get_fd_status(int fd);
bool is_same_file(const file_status& a, const file_status& b);
// Whether it is a regular file.
bool file_exists(const std::string& path);
bool directory_exists(const std::string& path);
// 0 when the path does not exist.
time_t get_path_mtime(const std::string& path);
inline time_t get_path_mod_time(const std::string& path) { return get_path_mtime(path); }

// Makes a directory with mode 0755 (less the umask, but that its owner may always enter and change
// it), given to the owner of its parent.
[[nodiscard]] bool make_directory(const std::string& path);
// Makes a directory and its missing parents, each as make_directory does.
[[nodiscard]] bool make_directories(const std::string& path);

// Empty when the system cannot tell.
std::string current_directory();

// Returns to the working directory of its making when it goes out of scope.
class store_current_wd {
 public:
  store_current_wd();
  store_current_wd(const store_current_wd&) = delete;
  store_current_wd& operator=(const store_current_wd&) = delete;
  ~store_current_wd();

 private:
  std::string saved_ = current_directory();
};

}  // namespace pellar
