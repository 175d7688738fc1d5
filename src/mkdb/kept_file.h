// Whether what a process keeps of a file, a master file list or an index file, may still stand for
// it. Such files are replaced, never rewritten (a deletion's mark changes their times), so a file
// whose status is as it was is the one that was read, but for what a status cannot tell: the inode
// of a file that nobody holds open may pass to its replacement, and a file system that keeps whole
// seconds gives files written within one second the same times. So a status alone vouches for a
// file only when the file had been left alone for more than a second when it was read, for
// whatever is written after that bears a later time. A file system whose change times hold
// fractions of a second keeps them to a clock tick at worst, so there a tenth of a second is
// enough; a change time of a whole second is taken for one that keeps no finer, since one that does
// gives it to about one file in a billion. A younger file is known to be the same only while a
// descriptor that was open when it was read holds its inode, and only if nothing changes it in
// place.
#pragma once

#include <ctime>
#include <string>

#include "common/base/files.h"

namespace pellar {

class file_reading {
 public:
  file_reading() = default;
  // `status` was taken just now, on the descriptor that the file is read through.
  explicit file_reading(const file_status& status) : file_reading(status, clock_now()) {}
  file_reading(const file_status& status, timespec taken)
      : device_(status.st_dev),
        inode_(status.st_ino),
        size_(status.st_size),
        modified_(status.st_mtim),
        changed_(status.st_ctim),
        taken_(taken) {}
  file_reading(const file_status& status, time_t taken)
      : file_reading(status, timespec{taken, 0}) {}

  // Whether any file written after the reading bears other times than this one.
  [[nodiscard]] bool is_settled() const { return is_settled_at(taken_); }
  // Whether a reading taken now, of the file as it was, would be settled.
  [[nodiscard]] bool could_settle() const { return is_settled_at(clock_now()); }
  // Whether the file with the status `now` is the one that was read. `held_open` says that a
  // descriptor open since the reading keeps the inode, of a file that is never changed in place.
  [[nodiscard]] bool still_holds(const file_status& now, bool held_open = false) const;

 private:
  // A file system's times may lag the clock by a tick, and may be whole seconds.
  static constexpr time_t settle_seconds = 1;
  static constexpr long long settle_nanoseconds = 100'000'000;  // on finer times

  static timespec clock_now();
  [[nodiscard]] bool is_settled_at(const timespec& taken) const;

  // What tells one file from another; a daemon keeps one for each of thousands of files, and each
  // fork copies them.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  off_t size_ = 0;
  timespec modified_{};
  timespec changed_{};
  timespec taken_{};
};

// Whether the path still names the file open on `fd`. Only the descriptor is kept of it, and the
// inode of a file that is open cannot pass to another, so the inode tells.
bool is_still_named(const std::string& path, int fd);

}  // namespace pellar
