#include "mkdb/kept_file.h"

namespace pellar {
namespace {

bool same_time(const timespec& x, const timespec& y) {
  return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
}

long long nanoseconds_of(const timespec& time) {
  return static_cast<long long>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

timespec file_reading::clock_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

bool file_reading::is_settled_at(const timespec& taken) const {
  if (changed_.tv_nsec == 0) return taken.tv_sec - changed_.tv_sec > settle_seconds;
  return nanoseconds_of(taken) - nanoseconds_of(changed_) > settle_nanoseconds;
}

bool file_reading::still_holds(const file_status& now, bool held_open) const {
  const bool same_status = now.st_dev == device_ && now.st_ino == inode_ && now.st_size == size_ &&
                           same_time(now.st_mtim, modified_) && same_time(now.st_ctim, changed_);
  return same_status && (held_open || is_settled());
}

bool is_still_named(const std::string& path, int fd) {
  const auto named = get_path_status(path);
  const auto held = get_fd_status(fd);
  return named && held && is_same_file(*named, *held);
}

}  // namespace pellar
