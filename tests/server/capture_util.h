#ifndef ORVANTA_TESTS_SERVER_CAPTURE_UTIL_H_
#define ORVANTA_TESTS_SERVER_CAPTURE_UTIL_H_

#include <string>

namespace orvanta::testing {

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

}  // namespace orvanta::testing

#endif  // ORVANTA_TESTS_SERVER_CAPTURE_UTIL_H_
