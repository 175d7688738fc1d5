// Work shared among child processes: the programs have no threads, so a large job runs in several
// processes at once. A child reports through its exit status and through memory that it shares
// with the parent.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace pellar {

// Gives the child's exit status, unless it has become another program.
using child_job = std::function<int()>;

// Runs every job in a child process of its own, all at the same time, and waits for them all. In a
// child a stop request ends the process at once, so whatever it leaves is for the parent to clean
// up; a stop request to the parent is passed on to the children. What they write to standard
// error comes out job by job, as if one process had done the work: the first job's at once, and
// each later job's, which waits in a file meanwhile, from when the jobs before it have ended. Lines
// that the file's disk has no room for come out at once instead, out of their order.
//
// Gives each job's exit status, or -1 for one that a signal ended or that was never started.
[[nodiscard]] std::vector<int> run_in_children(std::span<const child_job> jobs);
[[nodiscard]] inline bool all_succeeded(const std::vector<int>& statuses) {
  return std::ranges::all_of(statuses, [](int status) { return status == 0; });
}

// How many processes can usefully work at once on this machine.
int processor_count();

// Zeroed memory that survives fork() as one and the same for parent and children.
template <class T>
class shared_array {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // Nothing when the system has no memory to give.
  [[nodiscard]] static std::optional<shared_array> create(std::size_t count) {
    void* const data = mmap(nullptr, std::max<std::size_t>(count, 1) * sizeof(T),
                            PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return std::nullopt;
    return shared_array(static_cast<T*>(data), count);
  }
  shared_array(shared_array&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
  shared_array& operator=(shared_array&& other) = delete;
  ~shared_array() {
    if (data_ != nullptr) munmap(data_, std::max<std::size_t>(size_, 1) * sizeof(T));
  }

  T& operator[](std::size_t index) { return data_[index]; }
  T* data() { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  shared_array(T* data, std::size_t size) : data_(data), size_(size) {}

  T* data_;
  std::size_t size_;
};

}  // namespace pellar
