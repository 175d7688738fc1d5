#include "common/base/kept_memory.h"

#include "support/process.h"

#include <gmock/gmock.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace pellar::test {
namespace {

using testing::Each;
using testing::Ge;

constexpr std::size_t sizes[] = {0,   1,   15,   16,   17,      100,    497,
                                 512, 513, 1000, 4096, 100'000, 3 << 20};

// Where the kernel cannot make huge pages, everything goes to the heap.
struct KeptMemory : testing::Test {
  void SetUp() override {
    if (!kernel_collapses_pages()) GTEST_SKIP() << "this kernel makes no huge pages on request";
  }
};

TEST_F(KeptMemory, HoldsEveryBlockAllocatedInAScopeAndNoOtherAndGivesAFreedOneAgain) {
  std::vector<std::unique_ptr<char[]>> kept;
  {
    const kept_memory::scope keeping;
    for (const std::size_t size : sizes) kept.push_back(std::make_unique<char[]>(size + 1));
  }
  const auto elsewhere = std::make_unique<char[]>(100);
  EXPECT_FALSE(kept_memory::holds(elsewhere.get()));
  for (std::size_t n = 0; n < kept.size(); ++n) {
    SCOPED_TRACE(sizes[n]);
    EXPECT_TRUE(kept_memory::holds(kept[n].get()));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(kept[n].get()) % alignof(std::max_align_t), 0);
    // Each block is its own: writing the whole of one leaves the others as they were.
    std::fill_n(kept[n].get(), sizes[n] + 1, static_cast<char>(n));
  }
  for (std::size_t n = 0; n < kept.size(); ++n) {
    EXPECT_EQ(std::count(kept[n].get(), kept[n].get() + sizes[n] + 1, static_cast<char>(n)),
              sizes[n] + 1);
  }

  // A block freed outside a scope is taken back, and the next one of its size takes its place.
  const std::size_t in_use = kept_memory::bytes_in_use();
  const void* const freed = kept[5].get();
  kept[5].reset();
  EXPECT_LT(kept_memory::bytes_in_use(), in_use);
  {
    const kept_memory::scope keeping;
    kept[5] = std::make_unique<char[]>(sizes[5] + 1);
  }
  EXPECT_EQ(kept[5].get(), freed);
  EXPECT_EQ(kept_memory::bytes_in_use(), in_use);
}

TEST_F(KeptMemory, ScopesNestAndTheHeapTakesOverOnceTheyEnd) {
  std::unique_ptr<int> inner;
  std::unique_ptr<int> outer;
  std::unique_ptr<int> after;
  {
    const kept_memory::scope keeping;
    {
      const kept_memory::scope again;
      inner = std::make_unique<int>(1);
    }
    outer = std::make_unique<int>(2);
  }
  after = std::make_unique<int>(3);
  EXPECT_TRUE(kept_memory::holds(inner.get()));
  EXPECT_TRUE(kept_memory::holds(outer.get()));
  EXPECT_FALSE(kept_memory::holds(after.get()));
}

// In small pages, the kept memory would cost a fork more than the heap does.
TEST(KeptMemoryWithoutHugePages, LeavesEveryBlockToTheHeap) {
  if (kept_memory::detail::begin != 0) GTEST_SKIP() << "this process reserved its kept memory";
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    const kept_memory::scope keeping;
    const auto block = std::make_unique<int>(1);
    _exit(kept_memory::holds(block.get()) ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace pellar::test
