// The allocator of the four programs: running out of memory is logged and ends the process, so no
// caller has to expect an exception. What a process keeps for its children goes apart
// (kept_memory.h).
#include <cstdlib>
#include <new>
#include <utility>

#include "common/base/kept_memory.h"
#include "common/base/log.h"

void* operator new(std::size_t bytes, const std::nothrow_t& /*tag*/) noexcept {
  if (void* const kept = pellar::kept_memory::allocate(bytes)) return kept;
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void* operator new(std::size_t bytes) {
  if (void* const block = operator new(bytes, std::nothrow)) return block;
  // Logging may itself need memory.
  static bool reporting = false;
  if (!std::exchange(reporting, true)) {
    pellar::pellard_log(pellar::L_LOG_ALERT, pellar::UNKNOWN, "can not allocate {} bytes", bytes);
  }
  std::exit(1);
}

void operator delete(void* block) noexcept {
  if (!pellar::kept_memory::release(block)) std::free(block);
}
void operator delete(void* block, std::size_t /*bytes*/) noexcept { operator delete(block); }
void operator delete(void* block, const std::nothrow_t& /*tag*/) noexcept {
  operator delete(block);
}

// The same for arrays, so that every block that the kept memory may hold comes back to it.
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept {
  return operator new(bytes, tag);
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete[](void* block, std::size_t /*bytes*/) noexcept { operator delete(block); }
void operator delete[](void* block, const std::nothrow_t& /*tag*/) noexcept {
  operator delete(block);
}
