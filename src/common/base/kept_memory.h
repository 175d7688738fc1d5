// Memory apart for what a process keeps for the processes that it forks, as the daemon keeps what
// it has read ahead for its sessions. A fork copies an entry of the page table for each 4 KB of the
// process's private memory, so tens of megabytes kept of a large site would cost every fork some
// hundreds of microseconds. What is allocated while a scope stands lies in memory of its own, which
// the kernel is asked to map in pages of 2 MB, so that a fork copies one entry for each 2 MB of it;
// the process's other allocations, which it writes all the time, stay out of it, so that its writes
// seldom split those pages. Where the kernel makes no such pages on request, everything stays in
// the heap: in small pages, the kept memory would cost forks more than the heap does.
//
// The operator new and delete of the programs (memory.cpp) call allocate and release; the memory is
// reserved at the first allocation in a scope, and a block that does not fit goes to the heap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pellar::kept_memory {
namespace detail {
// Every allocation of the process asks these first.
inline int scopes = 0;
inline std::uintptr_t begin = 0;  // the blocks lie from begin to end
inline std::uintptr_t end = 0;
void* allocate(std::size_t bytes) noexcept;
void release(void* block) noexcept;
}  // namespace detail

// What is allocated while one stands, in this process, goes to the kept memory.
class scope {
 public:
  scope();
  ~scope();
  scope(const scope&) = delete;
  scope& operator=(const scope&) = delete;
};

// Whether the block lies in the kept memory.
[[nodiscard]] inline bool holds(const void* block) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  return address >= detail::begin && address < detail::end;
}

// A block of the kept memory while a scope stands and it has room; null otherwise.
[[nodiscard]] inline void* allocate(std::size_t bytes) noexcept {
  return detail::scopes == 0 ? nullptr : detail::allocate(bytes);
}
// Takes back a block of the kept memory; false for any other block, which is the heap's.
inline bool release(void* block) noexcept {
  if (!holds(block)) return false;
  detail::release(block);
  return true;
}

// Maps by huge pages again, a piece at a time until the deadline, what writes since the last time
// have split into small pages: a write to a page that a child shares gives the writer a copy of
// just 4 KB. Then sorts the heap's free blocks and gives back its free pages, which children would
// otherwise do, page by page, at their first large allocation. False when the deadline came first;
// the next call goes on where this one stopped.
[[nodiscard]] bool settle(std::chrono::steady_clock::time_point until);

// How many bytes of the kept memory are in blocks, for those who count.
[[nodiscard]] std::size_t bytes_in_use() noexcept;

}  // namespace pellar::kept_memory
