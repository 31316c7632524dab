#include "http/request_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvanta::http {
namespace {

constexpr size_t kKiB = 1024;

// A request whose header is complete and that will hold `whole` bytes.
RequestNeed Complete(size_t whole) { return {true, whole}; }

TEST(RequestBudgetTest, OnlyCompleteSmallRequestsUseTheReserve) {
  struct Case {
    const char* name;
    RequestNeed need;
    bool reserve;  // may take room in the reserve
  };
  const Case cases[] = {
      {"header still arriving, small so far", {false, 10 * kKiB}, false},
      {"header still arriving, nothing yet", {}, false},
      {"7 KB verify", Complete(7 * kKiB + 200), true},
      {"exactly the ordinary size", Complete(kOrdinaryRequestBytes), true},
      {"one byte more", Complete(kOrdinaryRequestBytes + 1), false},
      {"1 MiB upload", Complete(1 << 20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.need.ordinary(), c.reserve);
    RequestBudget budget(1024 * kKiB, 128 * kKiB);
    // Everything but the reserve is held by others.
    ASSERT_TRUE(budget.TryTake(896 * kKiB, Complete(1 << 20)));
    EXPECT_TRUE(budget.spent());
    EXPECT_EQ(budget.TryTake(16 * kKiB, c.need), c.reserve);
    EXPECT_EQ(budget.used(), (896 + (c.reserve ? 16 : 0)) * kKiB);
  }
}

TEST(RequestBudgetTest, ReserveIsSpentByOrdinaryRequestsOnly) {
  RequestBudget budget(1024 * kKiB, 256 * kKiB);
  // Large requests get the budget up to its reserve, not into it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(budget.TryTake(256 * kKiB, Complete(1 << 20))) << i;
  }
  EXPECT_TRUE(budget.spent());
  EXPECT_FALSE(budget.TryTake(64 * kKiB, Complete(1 << 20)));
  EXPECT_EQ(budget.used(), 768 * kKiB);
  // Ordinary ones still get room, up to the whole budget and no further.
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(budget.TryTake(32 * kKiB, Complete(7 * kKiB))) << i;
  }
  EXPECT_FALSE(budget.TryTake(16 * kKiB, Complete(7 * kKiB)));
  EXPECT_EQ(budget.used(), 1024 * kKiB);
  // What is given back is there to take again; a large request only
  // below the reserve, whoever holds the rest.
  budget.Give(512 * kKiB);
  EXPECT_FALSE(budget.spent());
  EXPECT_FALSE(budget.TryTake(512 * kKiB, Complete(1 << 20)));
  EXPECT_TRUE(budget.TryTake(256 * kKiB, Complete(1 << 20)));
  EXPECT_EQ(budget.used(), 768 * kKiB);
  // A request larger than the limit is refused, not wrapped around.
  RequestBudget small(64 * kKiB, 0);
  EXPECT_FALSE(small.TryTake(SIZE_MAX, Complete(1 << 20)));
  EXPECT_EQ(small.used(), 0u);
}

// Every loop learns of a refusal through refused(): what the refused
// request wanted, its whole need when that is known and larger.
TEST(RequestBudgetTest, RefusalsCountWhatWasWanted) {
  RequestBudget budget(64 * kKiB, 8 * kKiB);
  ASSERT_TRUE(budget.TryTake(56 * kKiB, Complete(56 * kKiB)));
  EXPECT_EQ(budget.refused(), 0u);
  EXPECT_FALSE(budget.TryTake(16 * kKiB, {}));
  EXPECT_EQ(budget.refused(), 16 * kKiB);
  EXPECT_FALSE(budget.TryTake(16 * kKiB, Complete(600 * kKiB)));
  EXPECT_EQ(budget.refused(), 616 * kKiB);
  // A taking that succeeds counts nothing.
  EXPECT_TRUE(budget.TryTake(8 * kKiB, Complete(7 * kKiB)));
  EXPECT_EQ(budget.refused(), 616 * kKiB);
}

TEST(RequestBudgetTest, ConcurrentTakersNeverPassTheLimit) {
  RequestBudget budget(64 * 16 * kKiB, 0);
  std::vector<std::thread> threads;
  std::atomic<int> refusals{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        if (budget.TryTake(16 * kKiB, Complete(64 * kKiB))) {
          EXPECT_LE(budget.used(), budget.limit());
          budget.Give(16 * kKiB);
        } else {
          refusals.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(budget.used(), 0u);
  // 8 takers of one block each never fill 64 blocks: a refusal here would
  // be one taker's overshoot seen by another.
  EXPECT_EQ(refusals.load(), 0);
}

TEST(RequestBudgetTest, ProcessLimitFollowsTheCgroupWhenSmaller) {
  struct Case {
    size_t cgroup;
    size_t want;
  };
  const Case cases[] = {
      {0, 96u << 20},           // no limit: the fixed size
      {512u << 20, 96u << 20},  // a quarter of 512 MiB is more
      {256u << 20, 64u << 20},  // a quarter of 256 MiB
      {64u << 20, 16u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cgroup);
    EXPECT_EQ(ProcessBudgetLimit(96u << 20, c.cgroup), c.want);
  }
}

}  // namespace
}  // namespace orvanta::http
