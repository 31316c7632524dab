#include "http/reclaim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvanta::http {
namespace {

using std::chrono::milliseconds;
using Clock = SendRate::Clock;
constexpr size_t kKiB = 1024;

// A fake clock's moments: the tests say when each byte arrives.
Clock::time_point At(milliseconds ms) {
  return Clock::time_point(std::chrono::hours(1) + ms);
}

TEST(SendRateTest, RateOverTheLastWindow) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, size_t>> fed;  // (ms after Start, bytes)
    int at;                                   // ms after Start
    double want;                              // bytes a second
  };
  const Case cases[] = {
      {"nothing yet", {}, 0, 0},
      {"silent for a second", {}, 1000, 0},
      // The 100 ms since the last arrival are not held against it.
      {"100 KiB by 400 ms, asked at 500 ms",
       {{100, 50 * kKiB}, {400, 50 * kKiB}},
       500,
       250 * kKiB},
      // The window from 250 ms to 2 s, less the credit of 500 ms.
      {"a burst, then 1.5 s of silence",
       {{500, 64 * kKiB}},
       2000,
       64 * kKiB / 1.25},
      {"a byte a second", {{0, 1}, {1000, 1}, {2000, 1}}, 2000, 1},
      {"fast once, then stalled past the window", {{100, 960 * kKiB}}, 2500, 0},
      {"steady 64 KiB a second for 4 s",
       {{250, 16 * kKiB},
        {500, 16 * kKiB},
        {750, 16 * kKiB},
        {1000, 16 * kKiB},
        {1250, 16 * kKiB},
        {1500, 16 * kKiB},
        {1750, 16 * kKiB},
        {2000, 16 * kKiB},
        {2250, 16 * kKiB},
        {2500, 16 * kKiB},
        {2750, 16 * kKiB},
        {3000, 16 * kKiB},
        {3250, 16 * kKiB},
        {3500, 16 * kKiB},
        {3750, 16 * kKiB},
        {4000, 16 * kKiB}},
       4000,
       64 * kKiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendRate rate;
    rate.Start(At(milliseconds(0)));
    for (const auto& [ms, n] : c.fed) {
      rate.Add(n, At(milliseconds(ms)));
    }
    EXPECT_NEAR(rate.BytesPerSecond(At(milliseconds(c.at))), c.want,
                c.want * 0.15 + 0.5);
  }
  // Start forgets the request before.
  SendRate rate;
  rate.Start(At(milliseconds(0)));
  rate.Add(1 << 20, At(milliseconds(100)));
  rate.Start(At(milliseconds(200)));
  EXPECT_EQ(rate.BytesPerSecond(At(milliseconds(700))), 0);
}

// Holder is a request being read that holds `held` bytes of room; Reclaim
// records that it was cut.
struct Holder final : Reclaimable {
  Holder(std::string name, size_t held, std::vector<std::string>* cut)
      : name(std::move(name)), held(held), cut(cut) {}
  size_t heldBytes() const override { return held; }
  void Reclaim() override { cut->push_back(name); }
  bool readingHeader() const override { return header; }

  std::string name;
  size_t held;
  bool header = false;
  std::vector<std::string>* cut;
};

class ReclaimerTest : public ::testing::Test {
 protected:
  // Track adds a holder that began at `began` and sent `perSecond` bytes
  // each 250 ms up to `until`.
  Holder& Add(std::string name, size_t held, int began, size_t perSecond,
              int until) {
    holders_.push_back(std::make_unique<Holder>(std::move(name), held, &cut_));
    Holder& h = *holders_.back();
    reclaimer_.Track(h, At(milliseconds(began)));
    for (int t = began + 250; t <= until; t += 250) {
      h.rate.Add(perSecond / 4, At(milliseconds(t)));
    }
    return h;
  }

  // Spend fills the budget but for its reserve, as other requests would.
  void Spend() {
    ASSERT_TRUE(budget_.TryTake(
        budget_.limit() - budget_.reserve() - budget_.used(), {true, 1 << 20}));
  }

  // Refuse makes the budget refuse a request that wants `n` bytes.
  void Refuse(size_t n) { ASSERT_FALSE(budget_.TryTake(n, {true, n})); }

  RequestBudget budget_{8 << 20, 1 << 20};
  std::vector<std::string> cut_;
  std::vector<std::unique_ptr<Holder>> holders_;
  // Last, so that it goes first: it untracks what it still tracks.
  Reclaimer reclaimer_{budget_};
};

TEST_F(ReclaimerTest, NothingIsCutWithoutPressure) {
  Add("stalled", 1 << 20, 0, 0, 0);
  Add("trickle", 16 * kKiB, 0, 1, 3000);
  EXPECT_EQ(reclaimer_.Tick(At(milliseconds(3000))), 0u);
  EXPECT_TRUE(cut_.empty());
  EXPECT_EQ(reclaimer_.size(), 2u);
}

TEST_F(ReclaimerTest, UnderPressureTheSlowestGoFirstAndFairOnesStay) {
  Add("fair 1 MiB upload", 1 << 20, 0, 512 * kKiB, 3000);
  Add("stalled upload", 512 * kKiB, 0, 0, 0);
  Add("trickling header", 16 * kKiB, 0, 4, 3000);
  Add("slow upload", 256 * kKiB, 0, 32 * kKiB, 3000);
  Add("silent, holding nothing", 0, 0, 0, 0);
  Add("new, not yet judged", 64 * kKiB, 2500, 0, 2500);
  Spend();
  // The refusal of a 600 KiB verify: what is cut frees at least that,
  // slowest first, and the spent budget asks for more besides.
  Refuse(600 * kKiB);
  EXPECT_EQ(reclaimer_.Tick(At(milliseconds(3000))), 3u);
  EXPECT_EQ(cut_, (std::vector<std::string>{
                      "stalled upload", "trickling header", "slow upload"}));
  // They are no longer tracked; the others are.
  EXPECT_EQ(reclaimer_.size(), 3u);
}

TEST_F(ReclaimerTest, OnlyAsManyAsTheRefusalWanted) {
  Add("older stalled", 256 * kKiB, 0, 0, 0);
  Add("stalled", 256 * kKiB, 100, 0, 0);
  Add("trickle", 256 * kKiB, 0, 4, 3000);
  // Not spent, but a request past the whole limit was refused.
  Refuse(9 << 20);
  const auto chosen = reclaimer_.Choose(At(milliseconds(3000)), 300 * kKiB);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(static_cast<Holder*>(chosen[0])->name, "older stalled");
  EXPECT_EQ(static_cast<Holder*>(chosen[1])->name, "stalled");
  // A refusal is acted on once: once what it wanted is freed, the next
  // tick without one cuts no more.
  Add("stalled later", 256 * kKiB, 0, 0, 0);
  Refuse(9 << 20);
  cut_.clear();
  EXPECT_EQ(reclaimer_.Tick(At(milliseconds(3000))), 4u);
  ASSERT_EQ(cut_.size(), 4u);
  Add("stalled after", 256 * kKiB, 0, 0, 0);
  EXPECT_EQ(reclaimer_.Tick(At(milliseconds(3250))), 1u);  // 9 MiB not freed
  // Past kPending after the last refusal it is forgotten.
  Add("stalled last", 256 * kKiB, 0, 0, 0);
  EXPECT_EQ(reclaimer_.Tick(At(milliseconds(5250))), 0u);
}

// A refusal that comes while the slow requests are too young to judge is
// acted on once they may be, for a while: the refused client's retry
// after its Retry-After finds the room.
TEST_F(ReclaimerTest, ARefusalWaitsForTheSlowToBeJudged) {
  Add("stalled", 1 << 20, 0, 0, 0);
  Refuse(9 << 20);
  EXPECT_EQ(reclaimer_.Tick(At(milliseconds(500))), 0u);
  EXPECT_EQ(reclaimer_.Tick(At(milliseconds(1250))), 1u);
  EXPECT_EQ(cut_, std::vector<std::string>{"stalled"});
  // Past kPending, an old refusal is forgotten.
  Add("stalled too", 1 << 20, 0, 0, 0);
  Refuse(9 << 20);
  EXPECT_EQ(reclaimer_.Tick(At(milliseconds(1500))), 1u);
  Add("later", 1 << 20, 0, 0, 0);
  EXPECT_EQ(reclaimer_.Tick(At(milliseconds(1500) + Reclaimer::kPending)), 0u);
}

// Every loop has its own Reclaimer over the one budget: a refusal seen on
// one loop makes each loop cut its own slow requests.
TEST_F(ReclaimerTest, ARefusalOnOneLoopReachesEveryLoop) {
  Holder there("other loop's stalled", 512 * kKiB, &cut_);
  Reclaimer other(budget_);
  other.Track(there, At(milliseconds(0)));
  Add("this loop's stalled", 512 * kKiB, 0, 0, 0);
  Refuse(9 << 20);
  EXPECT_EQ(reclaimer_.Tick(At(milliseconds(2000))), 1u);
  EXPECT_EQ(other.Tick(At(milliseconds(2100))), 1u);
  EXPECT_EQ(cut_, (std::vector<std::string>{"this loop's stalled",
                                            "other loop's stalled"}));
  EXPECT_EQ(other.size(), 0u);
}

TEST_F(ReclaimerTest, UntrackedRequestsAreNeverCut) {
  Holder& done = Add("read whole", 1 << 20, 0, 0, 0);
  Holder& again = Add("next request", 1 << 20, 0, 0, 0);
  reclaimer_.Untrack(done);
  reclaimer_.Untrack(done);  // harmless
  // Tracked again as its next request begins: judged afresh.
  reclaimer_.Track(again, At(milliseconds(2900)));
  Spend();
  Refuse(1 << 20);
  EXPECT_EQ(reclaimer_.Tick(At(milliseconds(3000))), 0u);
  EXPECT_TRUE(cut_.empty());
  EXPECT_EQ(reclaimer_.size(), 1u);
}

// A fair uploader paces its writes, each sent once its bytes are due, so
// between two writes its rate seems to fall. Judged at every tick from its
// first second on, one at 70 KiB/s is never cut, whatever the size of its
// writes up to 32 KiB; one at 48 KiB/s is, paced the same way.
TEST_F(ReclaimerTest, APacedUploadAboveTheFloorIsNeverCut) {
  Spend();
  for (const size_t write : {4 * kKiB, 16 * kKiB, 32 * kKiB}) {
    for (const size_t perSecond : {70 * kKiB, 48 * kKiB}) {
      SCOPED_TRACE(std::to_string(perSecond / kKiB) + " KiB/s in writes of " +
                   std::to_string(write / kKiB) + " KiB");
      Holder upload("upload", 1 << 20, &cut_);
      Reclaimer reclaimer(budget_);
      reclaimer.Track(upload, At(milliseconds(0)));
      size_t sent = 0;
      int cutAt = 0;
      for (int t = 1000; t <= 4000 && cutAt == 0; t += 250) {
        while ((sent + write) * 1000 / perSecond <= static_cast<size_t>(t)) {
          sent += write;
          upload.rate.Add(write, At(milliseconds(sent * 1000 / perSecond)));
        }
        if (reclaimer.Tick(At(milliseconds(t))) > 0) {
          cutAt = t;
        }
      }
      if (perSecond > 64 * kKiB) {
        EXPECT_EQ(cutAt, 0) << "cut at " << cutAt << " ms";
      } else {
        EXPECT_GT(cutAt, 0);
      }
      reclaimer.Untrack(upload);
    }
  }
}

// At the descriptor limit, a header trickling in (its start, then a byte
// every 2 s) is closed once judged, slowest first; a fair upload, a header
// just begun, and a stalled body are not. slow() tells other threads how
// many the loop could close.
TEST_F(ReclaimerTest, AtTheDescriptorLimitTricklingRequestsAreClosed) {
  Holder& trickle = Add("trickle", 0, 0, 0, 0);
  trickle.rate.Add(45, At(milliseconds(0)));
  trickle.rate.Add(1, At(milliseconds(2000)));
  trickle.header = true;
  Holder& stalled = Add("stalled", 0, 1000, 0, 0);
  stalled.rate.Add(45, At(milliseconds(1000)));
  stalled.header = true;
  Add("fair upload", 1 << 20, 0, 70 * kKiB, 3000);
  Add("just begun", 0, 2900, 0, 0).header = true;
  // A body that stalls holds budget, which the budget's own reclaiming
  // answers; it is not closed for its descriptor.
  Add("stalled body", 64 * kKiB, 0, 0, 0);
  EXPECT_EQ(reclaimer_.Tick(At(milliseconds(3000))), 0u);
  EXPECT_EQ(reclaimer_.slow(), 2u);
  EXPECT_EQ(reclaimer_.CutSlow(1, At(milliseconds(3000))), 1u);
  EXPECT_EQ(cut_, std::vector<std::string>{"stalled"});
  EXPECT_EQ(reclaimer_.slow(), 1u);
  EXPECT_EQ(reclaimer_.CutSlow(8, At(milliseconds(3000))), 1u);
  EXPECT_EQ(cut_, (std::vector<std::string>{"stalled", "trickle"}));
  EXPECT_EQ(reclaimer_.slow(), 0u);
  EXPECT_EQ(reclaimer_.size(), 3u);
}

// The budget's counter is changed by other loops while a tick reads it: a
// give-back of more than 1 MiB between the tick's look at whether the
// budget is spent and its reading of what is used must not make it want
// everything (an unsigned wrap), which would cut every slow holder.
TEST(ReclaimerRaceTest, AGiveBackDuringATickCutsNoMoreThanTheExcess) {
  RequestBudget budget(16 << 20, 8 << 20);  // spent from 8 MiB used
  // 8.5 MiB used, and another loop giving back and taking again 2 MiB.
  ASSERT_TRUE(budget.TryTake((8 << 20) + (512 << 10), {true, 0}));
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done.load(std::memory_order_relaxed)) {
      budget.Give(2 << 20);
      (void)budget.TryTake(2 << 20, {true, 0});
    }
  });
  std::vector<std::string> cut;
  std::vector<std::unique_ptr<Holder>> holders;
  Reclaimer reclaimer(budget);
  for (int i = 0; i < 50; ++i) {
    holders.push_back(std::make_unique<Holder>("stalled", 1 << 20, &cut));
  }
  // At 8.5 MiB the excess and one large request's room are 1.5 MiB: two
  // holders of 1 MiB each.
  size_t most = 0;
  bool anyCut = false;
  const auto until = std::chrono::steady_clock::now() + milliseconds(300);
  while (std::chrono::steady_clock::now() < until && most <= 2) {
    for (auto& h : holders) {
      reclaimer.Track(*h, At(milliseconds(0)));
    }
    most = std::max(most, reclaimer.Tick(At(milliseconds(2000))));
    anyCut |= !cut.empty();
    cut.clear();
  }
  done = true;
  other.join();
  EXPECT_LE(most, 2u);
  EXPECT_TRUE(anyCut);
}

}  // namespace
}  // namespace orvanta::http
