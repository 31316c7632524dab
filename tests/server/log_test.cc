#include "server/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "server/capture_util.h"

namespace orvanta::server {
namespace {

using testing::StderrCapture;

const std::string kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST(LogTest, PrefixAndLineBreaks) {
  struct Case {
    std::string name;
    std::string message;
    std::string want;  // regex of the whole output
  };
  const Case cases[] = {
      {"plain", "hello", kPrefix + "hello\n"},
      {"own line break kept", "hello\n", kPrefix + "hello\n"},
      {"empty", "", kPrefix + "\n"},
      {"leading break", "\nTest Clients:", kPrefix + "\nTest Clients:\n"},
      {"inner break continues unprefixed", "a\nb\nc", kPrefix + "a\nb\nc\n"},
      {"long line", std::string(2000, 'x'),
       kPrefix + std::string(2000, 'x') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture capture;
    Log(c.message);
    EXPECT_TRUE(std::regex_match(capture.text(), std::regex(c.want)))
        << capture.text();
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
  const std::regex whole(kPrefix + "([a-h])\\1*");
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, whole)) << line.substr(0, 80);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace orvanta::server
