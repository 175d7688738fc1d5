// A descriptor that searches keep open from one request to the next, as far as the process can
// afford it: a class that has not been repacked for a while has thousands of files.
#pragma once

#include <fcntl.h>

#include <string>
#include <utility>

#include "common/base/files.h"
#include "mkdb/work_counts.h"

namespace pellar {

class cached_fd {
 public:
  explicit cached_fd(std::string path, unique_fd opened = {})
      : path_(std::move(path)), fd_(std::move(opened)) {
    if (fd_) ++open_count;
  }
  cached_fd(cached_fd&&) noexcept = default;
  ~cached_fd() { close(); }

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] bool is_open() const { return static_cast<bool>(fd_); }

  // Opens the file for reading if need be; -1 when that fails.
  int get() {
    if (std::exchange(is_in_doubt_, false) && fd_ && !still_named()) close();
    if (!fd_ && (fd_ = open_file(path_, O_RDONLY))) {
      ++open_count;
      ++open_calls;
    }
    return fd_.get();
  }

  // How often a file has been opened here, for those who count the work.
  static long opens() { return open_calls; }

  // Its name may have been given to another file since: the next use finds out.
  void doubt() { is_in_doubt_ = true; }

  // For when the descriptor is not needed for the moment.
  void rest() {
    if (open_count > budget) close();
  }

  void close() {
    if (fd_) --open_count;
    fd_.reset();
  }

 private:
  // The file that is open cannot lose its inode to another, so the inode tells.
  [[nodiscard]] bool still_named() const {
    ++mkdb_work.kept_file_checks;
    const auto named = get_path_status(path_);
    const auto held = get_fd_status(fd_.get());
    return named && held && is_same_file(*named, *held);
  }

  static constexpr int budget = 200;
  static inline int open_count = 0;
  static inline long open_calls = 0;

  std::string path_;
  unique_fd fd_;
  bool is_in_doubt_ = false;
};

}  // namespace pellar
