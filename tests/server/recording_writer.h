#ifndef ORVANTA_TESTS_SERVER_RECORDING_WRITER_H_
#define ORVANTA_TESTS_SERVER_RECORDING_WRITER_H_

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "server/http.h"

namespace orvanta::testing {

// RecordingWriter is a ResponseWriter for unit tests: it keeps what a
// handler set and wrote, as the session would send it.
class RecordingWriter : public server::ResponseWriter {
 public:
  server::HeaderMap& Header() override { return header_; }

  void WriteHeader(int code) override {
    ++writeHeaderCalls;
    if (status == 0) {
      status = code;
    }
  }

  Result<size_t> Write(std::string_view bytes) override {
    if (status == 0) {
      status = 200;
    }
    body.append(bytes);
    return bytes.size();
  }

  // WriteFile reads the range at once, so tests can compare the bytes.
  Result<size_t> WriteFile(server::FileSegment segment) override {
    if (status == 0) {
      status = 200;
    }
    files.push_back(segment);
    std::string chunk(segment.length, '\0');
    const ssize_t n = pread(*segment.fd, chunk.data(), chunk.size(),
                            static_cast<off_t>(segment.offset));
    if (n < 0 || static_cast<uint64_t>(n) != segment.length) {
      return Fail("short read");
    }
    body.append(chunk);
    return segment.length;
  }

  void OnWriteFailure(std::function<void(const Error&)> f) override {
    onWriteFailure = std::move(f);
  }

  std::string header(std::string_view name) const {
    return std::string(header_.Get(name));
  }

  int status = 0;  // 0 until the handler set one
  int writeHeaderCalls = 0;
  std::string body;
  std::vector<server::FileSegment> files;
  std::function<void(const Error&)> onWriteFailure;

 private:
  server::HeaderMap header_;
};

}  // namespace orvanta::testing

#endif  // ORVANTA_TESTS_SERVER_RECORDING_WRITER_H_
