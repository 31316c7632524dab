#include "http/accept_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvanta::http {
namespace {

using std::chrono::milliseconds;

// Failures in a row, each after the pause before it has passed: 5 ms
// doubling up to 1 s; a failure while a pause is in force logs nothing.
TEST(AcceptBackoffTest, PausesDoubleUpToOneSecondAndRestartAfterSuccess) {
  AcceptBackoff b;
  auto now = AcceptBackoff::Clock::time_point{} + milliseconds(1'000'000);
  std::vector<int> pauses;
  for (int i = 0; i < 10; ++i) {
    const auto [until, pause] = b.Failed(now);
    EXPECT_EQ(until, now + pause);
    pauses.push_back(static_cast<int>(pause.count()));
    // A second acceptor failing within the pause waits for the same end.
    const auto [sameUntil, none] = b.Failed(now + pause / 2);
    EXPECT_EQ(sameUntil, until);
    EXPECT_EQ(none.count(), 0);
    now = until;
  }
  EXPECT_EQ(pauses,
            (std::vector<int>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  b.Succeeded();
  EXPECT_EQ(b.Failed(now).second, AcceptBackoff::kFirst);
}

}  // namespace
}  // namespace orvanta::http
