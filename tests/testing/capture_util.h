#ifndef ORVANTA_TESTS_TESTING_CAPTURE_UTIL_H_
#define ORVANTA_TESTS_TESTING_CAPTURE_UTIL_H_

#include <optional>
#include <string>
#include <string_view>

namespace orvanta::test {

// StderrCapture sends fd 2 to a temporary file while it lives, so tests can
// read what the logger wrote.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // text returns everything written to fd 2 since the capture began.
  std::string text() const;

 private:
  int saved_ = -1;
  int file_ = -1;
};

// StripLogPrefix returns `line` without the logger's "2006/01/02 15:04:05 "
// prefix, or nullopt when the line does not start with one.
std::optional<std::string_view> StripLogPrefix(std::string_view line);

}  // namespace orvanta::test

#endif  // ORVANTA_TESTS_TESTING_CAPTURE_UTIL_H_
