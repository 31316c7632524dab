#include "http/block_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "http/read_buffer.h"

namespace orvanta::http {
namespace {

constexpr size_t kKiB = 1024;
constexpr RequestNeed kLarge{true, 1 << 20};

TEST(BlockPoolTest, ClassesAndBoundedKeeping) {
  EXPECT_EQ(BlockPool::ClassFor(1), 0);
  EXPECT_EQ(BlockPool::ClassFor(16 * kKiB), 0);
  EXPECT_EQ(BlockPool::ClassFor(16 * kKiB + 1), 1);
  EXPECT_EQ(BlockPool::ClassFor(1024 * kKiB), 6);
  EXPECT_EQ(BlockPool::ClassFor(1024 * kKiB + 1), -1);

  BlockPool pool;
  RequestBudget budget(64 << 20, 0);
  // A block given back is the next one taken: no new allocation.
  char* a = pool.Take(6);
  ASSERT_NE(a, nullptr);
  pool.Give(6, a, budget);
  EXPECT_EQ(pool.keptBytes(), 1024 * kKiB);
  EXPECT_EQ(pool.Take(6), a);
  EXPECT_EQ(pool.keptBytes(), 0u);
  // Past kKeepBytes, blocks are freed instead of kept.
  std::vector<char*> blocks;
  for (size_t i = 0; i < BlockPool::kKeepBytes >> 20; ++i) {
    blocks.push_back(pool.Take(6));
    ASSERT_NE(blocks.back(), nullptr);
  }
  for (char* b : blocks) {
    pool.Give(6, b, budget);
  }
  pool.Give(6, a, budget);
  EXPECT_EQ(pool.keptBytes(), BlockPool::kKeepBytes);
  EXPECT_EQ(BlockPool::keptEverywhere(), BlockPool::kKeepBytes);
  // Quiet for a while: everything kept goes back to the system.
  const auto later = std::chrono::steady_clock::now() + BlockPool::kQuiet +
                     std::chrono::milliseconds(1);
  pool.Tick(later);
  EXPECT_EQ(pool.keptBytes(), 0u);
  EXPECT_EQ(BlockPool::keptEverywhere(), 0u);
}

// The pools keep no more than the budget's limit leaves beside the bytes in
// use: kept and used together stay within it.
TEST(BlockPoolTest, KeepsOnlyWhatTheBudgetLeaves) {
  BlockPool pool;
  RequestBudget budget(3 << 20, 0);
  ASSERT_TRUE(budget.TryTake(1 << 20, kLarge));
  pool.Give(6, pool.Take(6), budget);  // 1 used + 1 kept: within 3
  pool.Give(6, pool.Take(6), budget);  // the same block again
  char* b = pool.Take(6);
  char* c = pool.Take(6);
  pool.Give(6, b, budget);  // 1 used + 1 kept
  pool.Give(6, c, budget);  // 1 used + 2 kept: within 3
  EXPECT_EQ(pool.keptBytes(), size_t{2} << 20);
  ASSERT_TRUE(budget.TryTake(1 << 20, kLarge));
  char* d = pool.Take(6);
  char* e = pool.Take(6);
  char* f = pool.Take(6);   // a new one
  pool.Give(6, d, budget);  // 2 used + 1 kept
  pool.Give(6, e, budget);  // would be 2 + 2 > 3: freed
  pool.Give(6, f, budget);  // freed
  EXPECT_EQ(pool.keptBytes(), size_t{1} << 20);
  budget.Give(2 << 20);
  pool.Tick(std::chrono::steady_clock::now() + BlockPool::kQuiet +
            std::chrono::milliseconds(1));
}

// An allocator that fails while `failing` is set, and counts what it holds.
struct TestAllocator {
  static inline bool failing = false;
  static inline int live = 0;
  static inline int calls = 0;

  static void* Allocate(size_t bytes) {
    ++calls;
    if (failing) {
      return nullptr;
    }
    ++live;
    return std::malloc(bytes);
  }
  static void Release(void* block) {
    --live;
    std::free(block);
  }
  static BlockAllocator Get() {
    failing = false;
    live = 0;
    calls = 0;
    return {&Allocate, &Release};
  }
};

TEST(BlockPoolTest, FailedAllocationIsAnErrorValue) {
  BlockPool pool(TestAllocator::Get());
  RequestBudget budget(64 << 20, 0);
  // A kept block of another class is freed and the allocation tried again.
  pool.Give(0, pool.Take(0), budget);
  ASSERT_EQ(TestAllocator::live, 1);
  TestAllocator::failing = true;
  TestAllocator::calls = 0;
  EXPECT_EQ(pool.Take(3), nullptr);
  EXPECT_EQ(TestAllocator::calls, 2);
  EXPECT_EQ(TestAllocator::live, 0);
  EXPECT_EQ(pool.keptBytes(), 0u);

  // A budgeted block gives its room back when the memory is not there.
  auto none = BudgetedBlock::Acquire(pool, budget, 2, kLarge);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), BlockError::kNoMemory);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.refused(), 0u);
  TestAllocator::failing = false;
  EXPECT_TRUE(BudgetedBlock::Acquire(pool, budget, 2, kLarge));
  EXPECT_EQ(budget.used(), 0u);  // the temporary gave it back
}

TEST(BlockPoolTest, BudgetedBlockHoldsItsRoomUntilReleased) {
  BlockPool pool(TestAllocator::Get());
  RequestBudget budget(256 * kKiB, 0);
  auto a = BudgetedBlock::Acquire(pool, budget, 3, kLarge);  // 128 KiB
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 128 * kKiB);
  EXPECT_EQ(budget.used(), 128 * kKiB);
  // Refused by the budget: nothing taken from the pool.
  const int calls = TestAllocator::calls;
  auto b = BudgetedBlock::Acquire(pool, budget, 4, kLarge);  // 256 KiB
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), BlockError::kRefused);
  EXPECT_EQ(TestAllocator::calls, calls);
  EXPECT_EQ(budget.refused(), 1u << 20);
  // A move carries the room; the moved-from block holds none.
  BudgetedBlock moved = std::move(*a);
  EXPECT_FALSE(*a);
  EXPECT_EQ(a->size(), 0u);
  EXPECT_EQ(budget.used(), 128 * kKiB);
  // Moving onto a block that holds room gives that room back.
  auto c = BudgetedBlock::Acquire(pool, budget, 0, kLarge);
  ASSERT_TRUE(c);
  EXPECT_EQ(budget.used(), 144 * kKiB);
  moved = std::move(*c);
  EXPECT_EQ(budget.used(), 16 * kKiB);
  moved.Release();
  moved.Release();
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(pool.keptBytes(), 144 * kKiB);
  pool.Tick(std::chrono::steady_clock::now() + BlockPool::kQuiet +
            std::chrono::milliseconds(1));
  EXPECT_EQ(TestAllocator::live, 0);
}

// Under a real address-space limit, where malloc returns null, a buffer
// that needs a 1 MiB block is refused for want of memory instead of
// crashing. Run in a child process, whose limit ends with it.
TEST(BlockPoolTest, AddressSpaceLimitRefusesInsteadOfCrashing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
#else
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    BlockPool pool;
    RequestBudget budget(64 << 20, 0);
    ReadBuffer buffer;
    buffer.Attach(&pool, &budget, 4 * kKiB);
    buffer.Declare(kLarge);
    // Fill the address space up to the limit, then ask for more.
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    std::vector<void*> filler;
    limit.rlim_cur = 512u << 20;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) {
      ::_exit(2);
    }
    while (void* p = std::malloc(256 * kKiB)) {
      filler.push_back(p);
    }
    const bool grew = buffer.Reserve(1 << 20);
    const int code =
        !grew && buffer.refused() && buffer.outOfMemory() && budget.used() == 0
            ? 0
            : 1;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status))
      << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
}  // namespace orvanta::http
