/*
 * Writes files under names of their own and puts them in place once they are complete. A new_file
 * owns its descriptor and its path, and removes the path when destroyed unless it was told to keep
 * it. Data passes through a buffer, and the first write error sticks until finish reports it.
 * staged_file::stage writes and syncs the contents, and commit then renames them into place
 * through install_file.
 */
#include "common/base/new_file.h"

#include "common/base/file_names.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/base/paths.h"
#include "common/base/text.h"
#include "common/base/timestamps.h"

namespace pellar {
namespace {

constexpr std::size_t flush_size = 65536;

}  // namespace

bool sync_directory(const std::string& directory) {
  const unique_fd fd = open_file(directory, O_RDONLY | O_DIRECTORY);
  // Some file systems cannot sync a directory.
  return fd && (fsync(fd.get()) == 0 || errno == EINVAL);
}

std::optional<new_file> new_file::create(std::string path, mode_t mode) {
  // O_EXCL refuses a name that exists, so nobody else's file is opened; create_unique relies on
  // the EEXIST this gives.
  unique_fd fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd) return std::nullopt;
  return new_file(std::move(path), std::move(fd));
}

std::optional<new_file> new_file::create_unique(std::string_view before, std::string_view after,
                                                mode_t mode) {
  // Only a taken name is tried again, with a new random part; any other error ends the loop with
  // an empty result.
  for (;;) {
    auto file = create(fmt::format("{}{}{}", before, unique_part(), after), mode);
    if (file || errno != EEXIST) return file;
  }
}

new_file::~new_file() {
  // The destructor often runs while a failure is being returned, and the caller still needs its
  // errno.
  const errno_keeper keeper;
  if (!kept_ && !path_.empty()) unlink(path_.c_str());
}

void new_file::swap(new_file& other) noexcept {
  std::swap(path_, other.path_);
  std::swap(fd_, other.fd_);
  std::swap(buffer_, other.buffer_);
  std::swap(error_, other.error_);
  std::swap(kept_, other.kept_);
}

// True may only mean that the data is in the buffer, so a full disk can show as late as finish.
// After an error each further write goes to flush and fails.
bool new_file::write(std::string_view data) {
  buffer_ += data;
  return (buffer_.size() < flush_size && error_ == 0) || flush();
}

bool new_file::flush() {
  if (error_ == 0 && !write_all(fd_.get(), buffer_)) error_ = errno;
  buffer_.clear();
  // Gives the first cause again, whatever has changed errno since.
  if (error_ != 0) errno = error_;
  return error_ == 0;
}

bool new_file::finish() {
  // The data is synced before the close, and release gives up the descriptor so that it is not
  // closed a second time.
  const bool done = flush() && fsync(fd_.get()) == 0 && close(fd_.release()) == 0;
  buffer_.shrink_to_fit();
  return done;
}

bool new_file::move_to(std::string path) {
  // Unlike rename, link fails when `path` exists, so nothing is replaced.
  if (link(path_.c_str(), path.c_str()) != 0) return false;
  unlink(std::exchange(path_, std::move(path)).c_str());
  return true;
}

void new_file::take_permissions_of(const std::string& path) {
  const auto old = get_path_status(path);
  if (!old) return;
  // Only root can give a file away; for anyone else the group may still be kept.
  [[maybe_unused]] const bool owned = fchown(fd_.get(), old->st_uid, old->st_gid) == 0 ||
                                      fchown(fd_.get(), geteuid(), old->st_gid) == 0;
  // Only the nine permission bits are carried over, not set-user-ID and its like.
  fchmod(fd_.get(), old->st_mode & 0777);
}

void new_file::share_reading_with(const std::string& path) {
  const auto other = get_path_status(path);
  if (!other) return;
  // Root gives it to the owner of `path` too, who may then do with it what root could.
  const bool given = geteuid() == 0 && fchown(fd_.get(), other->st_uid, other->st_gid) == 0;
  const bool in_group = given || fchown(fd_.get(), static_cast<uid_t>(-1), other->st_gid) == 0;
  // The group may read only if it is the group of `path`. From mode 0644 the file gets 0644 when
  // the group could be set, and 0604 otherwise.
  fchmod(fd_.get(), S_IRUSR | S_IWUSR | (other->st_mode & (S_IROTH | (in_group ? S_IRGRP : 0))));
}

bool new_file::give_to_owner_of(const std::string& directory) {
  return pellar::give_to_owner_of(fd_.get(), directory);
}

bool new_file::take_place_of(const std::string& path) {
  if (get_path_status(path)) {
    take_permissions_of(path);
    return true;
  }
  return give_to_owner_of(parent_directory(path)) && add_mode(fd_.get(), S_IRUSR | S_IWUSR);
}

std::string unique_part() {
  constexpr std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint64_t bits = 0;
  // Without blocking, getrandom can fail early after boot, and random() stands in.
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) bits = random();
  std::string part(6, ' ');
  for (char& c : part) {
    // Takes the digits of `bits` in base 62, lowest first: 63 gives "bbaaaa".
    c = alphabet[bits % alphabet.size()];
    bits /= alphabet.size();
  }
  return part;
}

bool is_unique_part(std::string_view text) {
  return text.size() == 6 &&
         std::ranges::all_of(text, [](char c) { return is_letter(c) || is_digit(c); });
}

std::optional<new_file> create_filename(std::string_view directory, std::string_view prefix) {
  auto file = new_file::create_unique(stamped_name_start(directory, prefix), {}, 0600);
  // When the owner cannot be set, leaving this scope also removes the file.
  if (file && !file->give_to_owner_of(std::string(directory))) return std::nullopt;
  return file;
}

std::optional<new_file> create_db_filename(std::string_view directory, std::string_view postfix) {
  return new_file::create_unique(stamped_name_start(directory), postfix, 0600);
}

// True means that the new file stands at `path`. `backup` must be on the same file system, as it
// is a hard link, and an old one is removed first because link does not replace.
bool install_file(const std::string& from, const std::string& path, const std::string& backup) {
  const bool existed = file_exists(path);
  if (existed) unlink(backup.c_str());
  // Linking is refused for another user's file; the replacement matters more than the backup.
  const bool backed_up = existed && link(path.c_str(), backup.c_str()) == 0;
  if (std::rename(from.c_str(), path.c_str()) != 0) return false;
  // The rename is sure to outlast a crash only once the directory is synced.
  if (sync_directory(parent_directory(path))) return true;

  // The change may not survive a crash, so it is taken back. Where that cannot be done it stands,
  // and the caller must not act as if it had failed.
  const errno_keeper keeper;
  // Here a rename that succeeds has restored the old file, so the answer is false. Without a
  // backup an existing file cannot be restored and the answer is true; a file that was new is
  // unlinked.
  if (backed_up) return std::rename(backup.c_str(), path.c_str()) != 0;
  return existed || unlink(path.c_str()) != 0;
}

std::optional<staged_file> staged_file::stage(const std::string& path, std::string_view contents) {
  auto file = new_file::create_unique(staged_name_start(path));
  if (!file) return std::nullopt;
  if (get_path_status(path)) {
    file->take_permissions_of(path);
  } else if (!file->give_to_owner_of(parent_directory(path))) {
    return std::nullopt;
  }
  // finish syncs the contents before commit can rename them, so a crash does not leave a
  // half-written file at `path`.
  if (!file->write(contents) || !file->finish()) return std::nullopt;
  return staged_file(std::move(*file), path);
}

bool staged_file::commit() {
  const std::string backup = file_.path() + ".old";
  const bool installed = install_file(file_.path(), path_, backup);
  const errno_keeper keeper;
  // Finds nothing when install_file has renamed the backup back or made none.
  unlink(backup.c_str());
  // After success the staged name is gone, so the destructor has nothing to remove; after a
  // failure it removes the staged file.
  file_.keep(installed);
  return installed;
}

bool replace_file(const std::string& path, std::string_view contents) {
  auto staged = staged_file::stage(path, contents);
  return staged && staged->commit();
}

}  // namespace pellar
