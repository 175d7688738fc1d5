#include "common/base/kept_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>

#if defined(__SANITIZE_ADDRESS__)
#define PELLAR_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELLAR_LEAK_CHECKS 1
#endif
#endif
#ifdef PELLAR_LEAK_CHECKS
#include <sanitizer/lsan_interface.h>
#endif

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1
#endif

namespace pellar::kept_memory {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
// Address space, tried in turn: pages are committed only as blocks reach them.
constexpr auto reservations = std::to_array<std::size_t>(
    {std::size_t{16} << 30, std::size_t{1} << 30, std::size_t{64} << 20});

// Before each block; its 16 bytes keep blocks aligned as malloc's are.
struct header {
  std::size_t size_class;
  header* next_free;
};
static_assert(sizeof(header) == 16);

// Blocks of 16 to 512 bytes by steps of 16, then four sizes for each power of two, so that a block
// wastes a fifth of itself at most; a freed block waits for the next one of its size.
constexpr std::size_t small_step = 16;
constexpr std::size_t small_limit = 512;
constexpr std::size_t small_classes = small_limit / small_step;
constexpr std::size_t class_count = small_classes + std::size_t{4} * 56;

std::size_t class_of(std::size_t bytes) {
  if (bytes <= small_limit) return (bytes - 1) / small_step;
  const int power = std::bit_width(bytes - 1) - 1;          // 2^power < bytes <= 2^(power + 1)
  const std::size_t quarters = (bytes - 1) >> (power - 2);  // 4 to 7
  return small_classes + (static_cast<std::size_t>(power) - 9) * 4 + quarters - 4;
}

std::size_t size_of_class(std::size_t size_class) {
  if (size_class < small_classes) return (size_class + 1) * small_step;
  const std::size_t above = size_class - small_classes;
  return (5 + above % 4) << (7 + above / 4);
}

struct arena {
  char* base = nullptr;
  std::size_t reserved = 0;
  std::size_t committed = 0;  // from the base, readable and writable
  std::size_t used = 0;       // from the base, made into blocks
  std::size_t in_use = 0;
  std::size_t settled = 0;  // how far the settling has gone
  bool cannot_reserve = false;
  std::array<header*, class_count> free{};
};

arena kept;

bool commit(std::size_t up_to) {
  if (up_to <= kept.committed) return true;
  const std::size_t rounded = (up_to + huge_page - 1) & ~(huge_page - 1);
  if (mprotect(kept.base + kept.committed, rounded - kept.committed, PROT_READ | PROT_WRITE) != 0) {
    return false;
  }
#ifdef PELLAR_LEAK_CHECKS
  // The leak checker looks for pointers to the heap in memory that it knows of.
  __lsan_register_root_region(kept.base + kept.committed, rounded - kept.committed);
#endif
  kept.committed = rounded;
  return true;
}

// Whether the kernel maps the memory by huge pages when asked to. In small pages, the kept memory
// would make forks dearer than the heap does, as its blocks are rounded up to their sizes.
bool gives_huge_pages() {
  if (madvise(kept.base, kept.reserved, MADV_HUGEPAGE) != 0 || !commit(huge_page)) return false;
  *kept.base = 0;
  return madvise(kept.base, huge_page, MADV_COLLAPSE) == 0 || errno != EINVAL;
}

bool reserve() {
  kept.cannot_reserve = true;
  for (const std::size_t size : reservations) {
    void* const place = mmap(nullptr, size + huge_page, PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (place == MAP_FAILED) continue;
    // On a boundary of a huge page, so that each of them can be one.
    const auto start = reinterpret_cast<std::uintptr_t>(place);
    const std::size_t before = ((start + huge_page - 1) & ~(huge_page - 1)) - start;
    if (before > 0) munmap(place, before);
    kept.base = static_cast<char*>(place) + before;
    munmap(kept.base + size, huge_page - before);
    kept.reserved = size;
    if (!gives_huge_pages()) {
#ifdef PELLAR_LEAK_CHECKS
      if (kept.committed > 0) __lsan_unregister_root_region(kept.base, kept.committed);
#endif
      munmap(kept.base, size);
      kept = {};
      kept.cannot_reserve = true;
      return false;
    }
    detail::begin = start + before;
    detail::end = detail::begin;
    kept.cannot_reserve = false;
    return true;
  }
  return false;
}

}  // namespace

namespace detail {

void* allocate(std::size_t bytes) noexcept {
  if (kept.base == nullptr && (kept.cannot_reserve || !reserve())) return nullptr;
  if (bytes >= kept.reserved) return nullptr;
  const std::size_t size_class = class_of(std::max<std::size_t>(bytes, 1) + sizeof(header));
  const std::size_t size = size_of_class(size_class);
  header* block = kept.free[size_class];
  if (block != nullptr) {
    kept.free[size_class] = block->next_free;
  } else {
    if (size > kept.reserved - kept.used || !commit(kept.used + size)) return nullptr;
    block = reinterpret_cast<header*>(kept.base + kept.used);
    kept.used += size;
    end = begin + kept.used;
  }
  *block = {size_class, nullptr};
  kept.in_use += size;
  return block + 1;
}

void release(void* block) noexcept {
  header* const freed = static_cast<header*>(block) - 1;
  const std::size_t size = size_of_class(freed->size_class);
  kept.in_use -= size;
  // The huge pages that lie wholly inside a large block go back to the system until the block is
  // used again, as a list read once leaves such blocks behind; the header stays.
  const std::size_t start = static_cast<char*>(block) - kept.base;
  const std::size_t first = (start + huge_page - 1) & ~(huge_page - 1);
  const std::size_t last = (start - sizeof(header) + size) & ~(huge_page - 1);
  if (last > first) madvise(kept.base + first, last - first, MADV_DONTNEED);
  freed->next_free = kept.free[freed->size_class];
  kept.free[freed->size_class] = freed;
}

}  // namespace detail

scope::scope() { ++detail::scopes; }
scope::~scope() { --detail::scopes; }

bool settle(std::chrono::steady_clock::time_point until) {
  for (; kept.settled < kept.used; kept.settled += huge_page) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // A piece that is one page already, or holds none, costs a look; a failure (no huge page is
    // free now, or the kernel cannot) leaves it as it is until the next time.
    madvise(kept.base + kept.settled, huge_page, MADV_COLLAPSE);
  }
  kept.settled = 0;
  // Blocks of the heap that were freed meanwhile wait in bins that the next large allocation
  // sorts, writing to each; a child that did that would copy a page for each of them.
  malloc_trim(0);
  return true;
}

std::size_t bytes_in_use() noexcept { return kept.in_use; }

}  // namespace pellar::kept_memory
