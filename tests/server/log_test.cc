/*
 * Checks the logger through what really reaches fd 2. Each test captures that output, calls Log,
 * then strips the prefix and compares the remainder exactly. One test covers line-break handling
 * on a single thread, the other whole lines under concurrent writers.
 */
#include "server/log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "server/capture_util.h"

namespace orvanta::server {
namespace {

using testing::StderrCapture;
using testing::StripLogPrefix;

TEST(LogTest, PrefixAndLineBreaks) {
  struct Case {
    std::string name;
    std::string message;
    std::string want;  // the output after the prefix
  };
  const Case cases[] = {
      {"plain", "hello", "hello\n"},
      {"own line break kept", "hello\n", "hello\n"},
      {"empty", "", "\n"},
      {"leading break", "\nTest Clients:", "\nTest Clients:\n"},
      {"inner break continues unprefixed", "a\nb\nc", "a\nb\nc\n"},
      {"long line", std::string(2000, 'x'), std::string(2000, 'x') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps earlier cases' output out of text().
    StderrCapture capture;
    Log(c.message);
    const std::string text = capture.text();
    const auto rest = StripLogPrefix(text);
    ASSERT_TRUE(rest.has_value()) << text;
    EXPECT_EQ(*rest, c.want);
  }
}

TEST(LogTest, ConcurrentLinesNeverMix) {
  StderrCapture capture;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Lines past the stack buffer take the heap path; both must be whole.
      const std::string body(t % 2 == 0 ? 40 : 3000,
                             static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        Log(body);
      }
    });
  }
  // Joining first means that every Log call has returned before the capture is read.
  for (auto& t : threads) {
    t.join();
  }
  std::istringstream in(capture.text());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    const auto rest = StripLogPrefix(line);
    ASSERT_TRUE(rest.has_value()) << line.substr(0, 80);
    // front() on an empty string is undefined, so this must come first.
    ASSERT_FALSE(rest->empty());
    const char c = rest->front();
    // The letter identifies the writer and so its length: 'd' gives 3, odd, hence 3000.
    const size_t want = (c - 'a') % 2 == 0 ? 40 : 3000;
    ASSERT_EQ(*rest, std::string(want, c)) << line.substr(0, 80);
  }
  // Catches lost or extra lines: 8 * 200 = 1600.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace orvanta::server
