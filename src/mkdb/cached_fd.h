// A descriptor that searches keep open from one request to the next, as far as the process can
// afford it: a class that has not been repacked for a while has thousands of files, and a site may
// have thousands of classes. Every kept descriptor counts against one budget.
#pragma once

#include <fcntl.h>

#include <string>
#include <utility>

#include "common/base/files.h"
#include "mkdb/kept_file.h"
#include "mkdb/work_counts.h"

namespace pellar {

class cached_fd {
 public:
  explicit cached_fd(std::string path, unique_fd opened = {})
      : path_(std::move(path)), fd_(std::move(opened)) {
    if (fd_) count(1);
    if (fd_) ++openings_;
  }
  cached_fd(cached_fd&&) noexcept = default;
  ~cached_fd() { close(); }

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] bool is_open() const { return static_cast<bool>(fd_); }

  // Opens the file for reading if need be; -1 when that fails.
  int get() {
    if (std::exchange(is_in_doubt_, false) && fd_ && !is_still_named()) close();
    if (!fd_ && (fd_ = open_file(path_, O_RDONLY))) {
      count(1);
      ++openings_;
      ++open_calls;
    }
    return fd_.get();
  }

  // How often a file has been opened here, for those who count the work.
  static long opens() { return open_calls; }
  // Which opening of the file is open, so that a holder can tell that it has been open since.
  [[nodiscard]] long openings() const { return openings_; }
  // How many are open, for those who count descriptors.
  static int open_now() { return open_count; }

  // From here on, `owner_count` counts this descriptor while it is open, as well as the budget.
  void belong_to(int* owner_count) {
    if (fd_ && owner_count_ != nullptr) --*owner_count_;
    owner_count_ = owner_count;
    if (fd_ && owner_count_ != nullptr) ++*owner_count_;
  }

  // Whether the name is still that of the file held open.
  [[nodiscard]] bool is_still_named() const {
    ++mkdb_work.kept_file_checks;
    return pellar::is_still_named(path_, fd_.get());
  }

  // Its name may have been given to another file since: the next use finds out.
  void doubt() { is_in_doubt_ = true; }

  // For when the descriptor is not needed for the moment.
  void rest() {
    if (open_count > budget) close();
  }

  void close() {
    if (fd_) count(-1);
    fd_.reset();
  }

 private:
  void count(int change) {
    open_count += change;
    if (owner_count_ != nullptr) *owner_count_ += change;
  }

  static constexpr int budget = 200;
  static inline int open_count = 0;
  static inline long open_calls = 0;

  std::string path_;
  unique_fd fd_;
  bool is_in_doubt_ = false;
  int* owner_count_ = nullptr;
  long openings_ = 0;
};

}  // namespace pellar
