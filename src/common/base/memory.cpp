// The allocator of the four programs: running out of memory is logged and ends the process, so no
// caller has to expect an exception.
#include <cstdlib>
#include <new>
#include <utility>

#include "common/base/log.h"

void* operator new(std::size_t bytes, const std::nothrow_t& /*tag*/) noexcept {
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

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t /*bytes*/) noexcept { std::free(block); }
