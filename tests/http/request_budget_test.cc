#include "http/request_budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvanta::http {
namespace {

constexpr size_t kKiB = 1024;

TEST(RequestBudgetTest, LargeRequestsLeaveTheReserveToOrdinaryOnes) {
  RequestBudget budget(1024 * kKiB, 256 * kKiB);
  // Large requests get the budget up to its reserve, not into it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(budget.TryTake(256 * kKiB, 256 * kKiB)) << i;
  }
  EXPECT_FALSE(budget.TryTake(64 * kKiB, 64 * kKiB));
  EXPECT_EQ(budget.used(), 768 * kKiB);
  // Ordinary ones still get room, up to the whole budget.
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(budget.TryTake(32 * kKiB, RequestBudget::kOrdinaryBytes)) << i;
  }
  EXPECT_FALSE(budget.TryTake(16 * kKiB, 16 * kKiB));
  EXPECT_EQ(budget.used(), 1024 * kKiB);
  // What is given back is there to take again.
  budget.Give(256 * kKiB);
  EXPECT_TRUE(budget.TryTake(256 * kKiB, 256 * kKiB) ||
              budget.TryTake(16 * kKiB, 16 * kKiB));
}

TEST(RequestBudgetTest, ConcurrentTakersNeverPassTheLimit) {
  RequestBudget budget(64 * 16 * kKiB, 0);
  std::vector<std::thread> threads;
  std::atomic<int> taken{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        if (budget.TryTake(16 * kKiB, 64 * kKiB)) {
          taken.fetch_add(1);
          EXPECT_LE(budget.used(), budget.limit());
          budget.Give(16 * kKiB);
          taken.fetch_sub(1);
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(budget.used(), 0u);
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
