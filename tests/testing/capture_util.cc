/*
 * Redirects file descriptor 2 into an unnamed temporary file for the life of an object, reads it
 * back on demand, and strips log timestamps.
 */
#include "testing/capture_util.h"

#include <stdio.h>
#include <unistd.h>

namespace orvanta::test {

StderrCapture::StderrCapture() {
  // Sends text buffered earlier to the old stderr, not into the capture.
  std::fflush(stderr);
  FILE* f = std::tmpfile();
  // The duplicate keeps the file open after fclose.
  file_ = ::dup(::fileno(f));
  std::fclose(f);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  // Flushes into the capture before fd 2 is restored.
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::close(file_);
}

std::string StderrCapture::text() const {
  std::string out;
  char buf[65536];
  off_t offset = 0;
  ssize_t n;
  // Both descriptors share one file offset; pread leaves it alone, so later writes still append.
  while ((n = ::pread(file_, buf, sizeof buf, offset)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}

std::optional<std::string_view> StripLogPrefix(std::string_view line) {
  // "d" stands for any digit; other characters must match exactly.
  constexpr std::string_view kForm = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kForm.size()) {
    return std::nullopt;
  }
  for (size_t i = 0; i < kForm.size(); ++i) {
    const bool ok = kForm[i] == 'd' ? (line[i] >= '0' && line[i] <= '9')
                                    : line[i] == kForm[i];
    if (!ok) {
      return std::nullopt;
    }
  }
  return line.substr(kForm.size());
}

}  // namespace orvanta::test
