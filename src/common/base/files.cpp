/*
 * Wraps the system's file calls so that a failure leaves its errno for the caller, even through
 * the clean-up that follows it. Files and directories that root makes are handed to the owner of
 * the directory around them. read_file reports each file it opens, or finds missing, to the
 * innermost read_files_record, which can later compare those names with what the disk holds.
 * Directories are made from the top down, and another process making the same one at the same time
 * is allowed for.
 */
#include "common/base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include "common/base/file_names.h"
#include "common/base/log.h"
#include "common/base/new_file.h"
#include "common/base/paths.h"

namespace pellar {

void unique_fd::reset(int fd) {
  // close may set errno, and the destructor comes through here, so without this a function
  // returning on failure could lose its reason.
  const errno_keeper keeper;
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

unique_fd open_file(const std::string& path, int flags, mode_t mode) {
  return unique_fd(open(path.c_str(), flags | O_CLOEXEC, mode));
}

bool give_to_owner_of(int fd, const std::string& directory, int at) {
  // Only root can give files away; for others there is nothing to do, which counts as success.
  if (geteuid() != 0) return true;
  struct stat owner {};
  return fstatat(at, directory.c_str(), &owner, 0) == 0 &&
         fchown(fd, owner.st_uid, owner.st_gid) == 0;
}

bool add_mode(int fd, mode_t bits) {
  struct stat status {};
  // The mode is changed only when a bit is missing, as fchmod fails for a file of another user.
  // The mask drops the file type from st_mode and keeps the permission bits already set.
  return fstat(fd, &status) == 0 &&
         ((status.st_mode & bits) == bits || fchmod(fd, (status.st_mode & 07777) | bits) == 0);
}

unique_fd open_or_create(const std::string& path, int flags, int at) {
  // The caller's creation flags are dropped, because the two steps below must tell a file that was
  // there from one made here: only the latter changes owner.
  flags = (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC;
  for (;;) {
    unique_fd fd(openat(at, path.c_str(), flags));
    if (fd || errno != ENOENT) return fd;
    fd = unique_fd(openat(at, path.c_str(), flags | O_CREAT | O_EXCL, 0666));
    if (fd) {
      // Still of use to this process, so it is kept whatever the outcome.
      const errno_keeper keeper;
      static_cast<void>(give_to_owner_of(fd.get(), parent_directory(path), at));
      return fd;
    }
    // EEXIST means that the name was taken since the first open, so the loop goes back to open it
    // as an existing file.
    if (errno != EEXIST) return fd;
  }
}

unique_fd unnamed_file() {
  const char* const from_environment = std::getenv("TMPDIR");
  const std::string directory =
      from_environment != nullptr && *from_environment != '\0' ? from_environment : "/tmp";
  // Not every file system knows O_TMPFILE; the fallback makes a named file and removes the name
  // while the descriptor stays open.
  unique_fd file(open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file) return file;
  std::string name = directory + "/.pellar-errors.XXXXXX";
  file = unique_fd(mkostemp(name.data(), O_CLOEXEC));
  if (file) unlink(name.c_str());
  return file;
}

// Reads from the descriptor's present position. An error part of the way gives nothing, not the
// part already read.
std::optional<std::string> read_all(int fd) {
  std::string text;
  std::array<char, 2048> block;
  for (;;) {
    const ssize_t count = read(fd, block.data(), block.size());
    if (count == 0) return text;
    if (count < 0) return std::nullopt;
    text.append(block.data(), count);
  }
}

namespace {

// The innermost living record. Each keeps the one before it and puts it back when destroyed, so
// records must end in the reverse order of their making.
read_files_record* record_in_force = nullptr;

bool is_same_version(const struct stat& one, const struct stat& other) {
  const auto same_time = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  // The change time is compared too, since a program can set the modification time back but not
  // that one.
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino && one.st_size == other.st_size &&
         same_time(one.st_mtim, other.st_mtim) && same_time(one.st_ctim, other.st_ctim);
}

std::optional<struct stat> status_of(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

}  // namespace

read_files_record::read_files_record() : outer_(std::exchange(record_in_force, this)) {}

read_files_record::~read_files_record() { record_in_force = outer_; }

void read_files_record::note(const std::string& path, int fd) {
  // Made full now, as the working directory may have changed by the time unchanged() looks the
  // name up.
  std::string full = path.starts_with('/') ? path : path_rel_to_full(path, current_directory());
  struct stat status {};
  // The status comes from the descriptor, not the name, which may already lead to a newer file
  // than the one being read.
  seen_.push_back(
      {std::move(full), fd >= 0 && fstat(fd, &status) == 0 ? std::optional(status) : std::nullopt});
}

bool read_files_record::unchanged() const {
  return std::ranges::all_of(seen_, [](const seen& file) {
    const auto now = status_of(file.path);
    return now.has_value() == file.status.has_value() &&
           (!now || is_same_version(*now, *file.status));
  });
}

std::optional<std::string> read_file(const std::string& path) {
  const unique_fd fd = open_file(path, O_RDONLY);
  // Noted before the contents are read, so a change during the reading shows as well. Failures
  // other than a missing file are not noted.
  if (record_in_force != nullptr && (fd || errno == ENOENT)) {
    const errno_keeper keeper;
    record_in_force->note(path, fd.get());
  }
  return fd ? read_all(fd.get()) : std::nullopt;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t count = write(fd, data.data(), data.size());
    // An interrupted write is tried again, and a short one goes on with the rest.
    if (count < 0 && errno != EINTR) return false;
    if (count > 0) data.remove_prefix(count);
  }
  return true;
}

std::optional<file_status> get_path_status(const std::string& path) {
  file_status status{};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

std::optional<file_status> get_fd_status(int fd) {
  file_status status{};
  if (fstat(fd, &status) != 0) return std::nullopt;
  return status;
}

bool is_same_file(const file_status& a, const file_status& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool file_exists(const std::string& path) {
  const auto status = get_path_status(path);
  // stat succeeded and so left no reason; one is set here for the caller.
  if (status && !S_ISREG(status->st_mode)) errno = S_ISDIR(status->st_mode) ? EISDIR : EINVAL;
  return status && S_ISREG(status->st_mode);
}

bool directory_exists(const std::string& path) {
  const auto status = get_path_status(path);
  if (status && !S_ISDIR(status->st_mode)) errno = ENOTDIR;
  return status && S_ISDIR(status->st_mode);
}

time_t get_path_mtime(const std::string& path) {
  const auto status = get_path_status(path);
  return status ? status->st_mtime : 0;
}

bool make_directory(const std::string& path) {
  if (geteuid() != 0) {
    if (mkdir(path.c_str(), 0755) != 0) return false;
    const unique_fd made = open_file(path, O_RDONLY | O_DIRECTORY);
    // The umask may have taken the owner's own bits from the 0755.
    return made && add_mode(made.get(), S_IRWXU);
  }
  // Made by root, the directory takes its name only once it is the site's: another process that
  // finds it would otherwise make its own directories inside for root, after the owner of this one.
  const std::string staged = staged_name_start(path) + unique_part();
  if (mkdir(staged.c_str(), 0755) != 0) return false;
  const unique_fd made = open_file(staged, O_RDONLY | O_DIRECTORY);
  // Ownership and mode come before the rename. A plain rename would replace an empty directory
  // made meanwhile by another process; RENAME_NOREPLACE fails with EEXIST, which make_directories
  // accepts.
  if (made && add_mode(made.get(), S_IRWXU) &&
      give_to_owner_of(made.get(), parent_directory(path)) &&
      renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  const errno_keeper keeper;
  rmdir(staged.c_str());
  return false;
}

bool make_directories(const std::string& path) {
  // An empty path counts as present, which lets the recursion end.
  if (path.empty() || directory_exists(path)) return true;
  return make_directories(split_path(path).directory) &&
         (make_directory(path) || (errno == EEXIST && directory_exists(path)));
}

std::string current_directory() {
  std::error_code error;
  return std::filesystem::current_path(error);
}

store_current_wd::store_current_wd() {
  if (saved_.empty()) log_failure(FILES, "store_current_wd: failed to get cwd: {}", errno_text());
}

store_current_wd::~store_current_wd() {
  if (!saved_.empty() && chdir(saved_.c_str()) != 0) {
    log_failure(FILES, "chdir to '{}' failed: {}", saved_, errno_text());
  }
}

}  // namespace pellar
