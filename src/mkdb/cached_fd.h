// A descriptor that searches keep open from one request to the next, as far as the process can
// afford it: a class that has not been repacked for a while has thousands of files.
#pragma once

#include <fcntl.h>

#include <string>

#include "common/base/files.h"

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
    if (!fd_ && (fd_ = open_file(path_, O_RDONLY))) ++open_count;
    return fd_.get();
  }

  // For when the descriptor is not needed for the moment.
  void rest() {
    if (open_count > budget) close();
  }

  void close() {
    if (fd_) --open_count;
    fd_.reset();
  }

 private:
  static constexpr int budget = 200;
  static inline int open_count = 0;

  std::string path_;
  unique_fd fd_;
};

}  // namespace pellar
