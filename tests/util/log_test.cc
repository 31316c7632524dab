#include "util/log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "testing/capture_util.h"

namespace orvanta {
namespace {

using test::StderrCapture;
using test::StripLogPrefix;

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
    ASSERT_FALSE(rest->empty());
    const char c = rest->front();
    const size_t want = (c - 'a') % 2 == 0 ? 40 : 3000;
    ASSERT_EQ(*rest, std::string(want, c)) << line.substr(0, 80);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// Lines of a batch wait for FlushLog, then go out whole and in order, in
// pieces of at most PIPE_BUF bytes; a line longer than that goes alone.
TEST(LogTest, BatchGathersLinesUntilFlushed) {
  StderrCapture capture;
  int firstLines = 0;
  {
    LogBatch batch([&] { ++firstLines; });
    Log("one");
    Log("two");
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(firstLines, 1);
    FlushLog();
    Log("three");
    EXPECT_EQ(firstLines, 2);
    // 30 lines of 200 bytes pass one piece: the first pieces go out early.
    for (int i = 0; i < 30; ++i) {
      Log(std::string(200, static_cast<char>('a' + i % 26)));
    }
    EXPECT_NE(capture.text().find("three"), std::string::npos);
    Log(std::string(5000, 'L'));
    Log("last");
  }
  std::vector<std::string> want = {"one", "two", "three"};
  for (int i = 0; i < 30; ++i) {
    want.push_back(std::string(200, static_cast<char>('a' + i % 26)));
  }
  want.push_back(std::string(5000, 'L'));
  want.push_back("last");
  std::istringstream in(capture.text());
  std::string line;
  size_t i = 0;
  while (std::getline(in, line)) {
    ASSERT_LT(i, want.size());
    const auto rest = StripLogPrefix(line);
    ASSERT_TRUE(rest.has_value()) << line.substr(0, 80);
    EXPECT_EQ(*rest, want[i]);
    ++i;
  }
  EXPECT_EQ(i, want.size());
  // Closed: lines are written at once again.
  Log("after");
  EXPECT_NE(capture.text().find("after"), std::string::npos);
}

}  // namespace
}  // namespace orvanta
