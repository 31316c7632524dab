// The budget's and the loop's policy units when the heap runs out: they
// give memory back or skip a turn, and never throw into the loop. The
// global operator new of this test binary fails on demand.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "http/block_pool.h"
#include "http/reclaim.h"
#include "http/shed_list.h"

namespace {

std::atomic<bool> failNew{false};

}  // namespace

// Not inlined: g++ would otherwise pair an inlined free with the new of a
// caller and warn of a mismatch that is not there.
__attribute__((noinline)) void* operator new(size_t n) {
  if (failNew.load(std::memory_order_relaxed)) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace orvanta::http {
namespace {

// NoHeap fails every operator new while it lives.
struct NoHeap {
  NoHeap() { failNew = true; }
  ~NoHeap() { failNew = false; }
};

int liveBlocks = 0;
void* CountedAllocate(size_t n) {
  ++liveBlocks;
  return std::malloc(n);
}
void CountedRelease(void* p) {
  --liveBlocks;
  std::free(p);
}

TEST(OutOfMemoryTest, APoolWithNoRoomToListABlockFreesIt) {
  BlockPool pool({&CountedAllocate, &CountedRelease});
  RequestBudget budget(64 << 20, 0);
  char* block = pool.Take(0);
  ASSERT_NE(block, nullptr);
  {
    const NoHeap none;
    pool.Give(0, block, budget);
  }
  EXPECT_EQ(pool.keptBytes(), 0u);
  EXPECT_EQ(liveBlocks, 0);
}

struct Idle final : ShedList::Entry {
  void Shed() override { ++shed; }
  int shed = 0;
};

TEST(OutOfMemoryTest, AConnectionWhosePeerCannotBeRecordedIsNeverShed) {
  ShedList list;
  Idle idle;
  {
    const NoHeap none;
    list.Join(idle, "192.0.2.1");
    list.Mark(idle, ShedList::Kind::kSilent, ShedList::Clock::now());
  }
  EXPECT_FALSE(idle.listed());
  EXPECT_EQ(list.Shed(1), 0u);
  list.Leave(idle);
  // With memory again, the same connection joins as any other.
  list.Join(idle, "192.0.2.1");
  list.Mark(idle, ShedList::Kind::kIdle, ShedList::Clock::now());
  EXPECT_EQ(list.Shed(1), 1u);
  EXPECT_EQ(idle.shed, 1);
  list.Leave(idle);
}

struct Stalled final : Reclaimable {
  size_t heldBytes() const override { return 1 << 20; }
  void Reclaim() override { ++cut; }
  int cut = 0;
};

TEST(OutOfMemoryTest, AReclaimerWithoutMemorySkipsATick) {
  RequestBudget budget(8 << 20, 0);
  Stalled stalled;
  Reclaimer reclaimer(budget);
  const auto t0 = SendRate::Clock::now();
  reclaimer.Track(stalled, t0);
  ASSERT_FALSE(budget.TryTake(9 << 20, {true, 9 << 20}));
  {
    const NoHeap none;
    EXPECT_EQ(reclaimer.Tick(t0 + std::chrono::seconds(2)), 0u);
  }
  EXPECT_EQ(stalled.cut, 0);
  // The refusal is still there to act on.
  EXPECT_EQ(reclaimer.Tick(t0 + std::chrono::milliseconds(2250)), 1u);
  EXPECT_EQ(stalled.cut, 1);
}

}  // namespace
}  // namespace orvanta::http
