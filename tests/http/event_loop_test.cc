#include "http/event_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/capture_util.h"

namespace orvanta::http {
namespace {

using std::chrono::milliseconds;

// One turn: the timers that are due, then I/O (what was posted arrives
// that way), then what was deferred in that order, then the turn-end
// hooks; what deferred work defers again waits for the next turn.
TEST(EventLoopTest, TimersThenIoThenDeferredThenTurnEnd) {
  EventLoop loop;
  std::vector<std::string> seen;
  loop.AtTurnEnd([&] { seen.push_back("end"); });
  loop.After(milliseconds(0), [&] {
    seen.push_back("timer");
    loop.Defer([&] {
      seen.push_back("deferred by the timer");
      loop.Defer([&] { seen.push_back("deferred again"); });
    });
  });
  std::thread([&] { loop.Post([&] { seen.push_back("posted"); }); }).join();
  loop.RunOnce();
  EXPECT_EQ(seen, (std::vector<std::string>{"timer", "deferred by the timer",
                                            "posted", "end"}));
  seen.clear();
  loop.RunOnce();
  EXPECT_EQ(seen, (std::vector<std::string>{"deferred again", "end"}));
}

// A later timer does not run before its time (on the loop's clock, which
// libuv reads once a turn), and timers run in the order of their times,
// not of their setting.
TEST(EventLoopTest, TimersRunInTheOrderOfTheirTimes) {
  EventLoop loop;
  std::vector<int> seen;
  uint64_t ranAt[2] = {0, 0};
  const uint64_t setAt = loop.nowMs();
  loop.After(milliseconds(30), [&] {
    seen.push_back(30);
    ranAt[1] = loop.nowMs();
  });
  loop.After(milliseconds(10), [&] {
    seen.push_back(10);
    ranAt[0] = loop.nowMs();
  });
  // A turn that comes before 10 ms have passed runs neither; a descheduled
  // test may come later, so each is judged by when it ran.
  const auto start = std::chrono::steady_clock::now();
  while (seen.size() < 2 &&
         std::chrono::steady_clock::now() - start < milliseconds(2000)) {
    loop.RunOnce();
  }
  EXPECT_EQ(seen, (std::vector<int>{10, 30}));
  EXPECT_GE(ranAt[0], setAt + 10);
  EXPECT_GE(ranAt[1], setAt + 30);
}

// Posts from many threads all run, on the loop's thread; Stop from another
// thread ends Run.
TEST(EventLoopTest, PostsFromOtherThreadsRunOnTheLoopThread) {
  EventLoop loop;
  std::thread::id loopThread;
  int ran = 0;
  bool elsewhere = false;
  std::thread runner([&] {
    loopThread = std::this_thread::get_id();
    loop.Run();
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        loop.Post([&] {
          ++ran;
          elsewhere |= std::this_thread::get_id() != loopThread;
        });
      }
    });
  }
  for (auto& p : posters) {
    p.join();
  }
  loop.Post([&] { loop.Stop(); });
  runner.join();
  EXPECT_EQ(ran, 1000);
  EXPECT_FALSE(elsewhere);
}

// What a piece of work throws is logged and dropped: the loop and the work
// after it go on.
TEST(EventLoopTest, AnExceptionInWorkEndsOnlyThatWork) {
  test::StderrCapture capture;
  EventLoop loop;
  bool after = false;
  loop.Defer([] { throw std::runtime_error("boom"); });
  loop.Defer([&] { after = true; });
  loop.After(milliseconds(0), [] { throw std::bad_alloc(); });
  loop.RunOnce();
  EXPECT_TRUE(after);
  EXPECT_NE(capture.text().find("http: panic in loop work: boom"),
            std::string::npos)
      << capture.text();
  EXPECT_NE(capture.text().find("http: panic in loop work: std::bad_alloc"),
            std::string::npos)
      << capture.text();
}

// Once Stop is called nothing posted runs, however the loop is driven
// after (a context's teardown drives it until its connections are closed,
// and a connection posted to it would be opened there): what was posted
// and not yet taken, and what is posted after, is dropped, and what it
// holds is released.
TEST(EventLoopTest, WorkPostedAroundStopIsDroppedUnrun) {
  EventLoop loop;
  auto held = std::make_shared<int>(0);
  int ran = 0;
  loop.Post([&ran, held] { ++ran; });
  loop.Stop();
  std::thread([&] { loop.Post([&ran, held] { ++ran; }); }).join();
  loop.Run();
  loop.Post([&ran, held] { ++ran; });
  for (int i = 0; i < 3; ++i) {
    loop.RunOnce();
  }
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace orvanta::http
