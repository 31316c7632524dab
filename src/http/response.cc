#include "http/response.h"

#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>

#include "http/content_types.h"
#include "http/http_date.h"
#include "util/decimal.h"
#include "util/log.h"

namespace orvanta::http {

namespace {

namespace http = boost::beast::http;

constexpr size_t kFileChunk = 64 * 1024;

bool BodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

}  // namespace

void BufferedResponse::Reset(bool head) {
  head_ = head;
  header_.Clear();
  status_ = 0;
  length_ = 0;
  for (size_t i = 0; i < used_; ++i) {
    pieces_[i].bytes.clear();
    pieces_[i].file = FileSegment{};
  }
  used_ = 0;
  onFailure_.clear();
  headText_.clear();
  headSent_ = false;
  next_ = 0;
  fileSent_ = 0;
}

void BufferedResponse::Release() {
  Reset(false);
  pieces_ = {};
  onFailure_ = {};
  headText_ = {};
  chunk_.reset();
  chunkSize_ = 0;
}

void BufferedResponse::WriteHeader(int code) {
  if (status_ != 0) {
    return;
  }
  if (code < 100 || code > 999) {
    Log("http: invalid WriteHeader code " + std::to_string(code));
    code = 500;
  }
  status_ = code;
}

Result<void> BufferedResponse::StartBody() {
  if (status_ == 0) {
    status_ = 200;
  }
  if (!BodyAllowed(status_)) {
    return Fail(
        "http: request method or response status code does not allow body");
  }
  return {};
}

Result<size_t> BufferedResponse::Write(std::string_view bytes) {
  if (auto ok = StartBody(); !ok) {
    return std::unexpected(ok.error());
  }
  length_ += bytes.size();
  if (!head_ && !bytes.empty()) {
    if (used_ == 0 || pieces_[used_ - 1].file.fd) {
      if (used_ == pieces_.size()) {
        pieces_.emplace_back();
      }
      ++used_;
    }
    pieces_[used_ - 1].bytes.append(bytes);
  }
  return bytes.size();
}

Result<size_t> BufferedResponse::WriteFile(FileSegment segment) {
  if (auto ok = StartBody(); !ok) {
    return std::unexpected(ok.error());
  }
  if (!segment.fd || *segment.fd < 0) {
    return Fail("invalid file segment");
  }
  length_ += segment.length;
  const uint64_t length = segment.length;
  if (!head_ && length > 0) {
    if (used_ == pieces_.size()) {
      pieces_.emplace_back();
    }
    pieces_[used_].bytes.clear();
    pieces_[used_].file = std::move(segment);
    ++used_;
  }
  return length;
}

void BufferedResponse::OnWriteFailure(std::function<void(const Error&)> f) {
  onFailure_.push_back(std::move(f));
}

void BufferedResponse::Failed(const Error& e) {
  for (auto& f : onFailure_) {
    f(e);
  }
  onFailure_.clear();
}

void BufferedResponse::Serialize(bool keepAlive, unsigned version) {
  const int code = status();
  HeaderMap& h = header_;
  if (code < 200 || code == 204) {
    h.Erase("Content-Length");
  } else if (code != 304) {
    std::string digits;
    AppendDecimal(digits, length_);
    h.Set("Content-Length", digits);
  }
  if (!h.Has("Date")) {
    h.Set("Date", CurrentHttpDate());
  }
  if (!keepAlive) {
    h.Set("Connection", "close");
  } else if (version == 10) {
    h.Set("Connection", "keep-alive");
  }
  headText_.clear();
  headText_.append("HTTP/1.1 ");
  AppendDecimal(headText_, static_cast<uint64_t>(code));
  headText_.append(" ");
  headText_.append(http::obsolete_reason(static_cast<http::status>(code)));
  headText_.append("\r\n");
  for (const auto& f : h) {
    headText_.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  headText_.append("\r\n");
  if (!BodyAllowed(code)) {
    for (size_t i = 0; i < used_; ++i) {
      pieces_[i].bytes.clear();
      pieces_[i].file = FileSegment{};
    }
    used_ = 0;
  }
  headSent_ = false;
  next_ = 0;
  fileSent_ = 0;
}

Result<void> BufferedResponse::Gather(
    std::vector<boost::asio::const_buffer>& out) {
  out.clear();
  if (!headSent_) {
    out.push_back(boost::asio::buffer(headText_));
    headSent_ = true;
  }
  while (next_ < used_ && !pieces_[next_].file.fd) {
    out.push_back(boost::asio::buffer(pieces_[next_].bytes));
    ++next_;
  }
  if (next_ < used_) {
    const FileSegment& file = pieces_[next_].file;
    const size_t want = static_cast<size_t>(
        std::min<uint64_t>(kFileChunk, file.length - fileSent_));
    // Sized to what is sent, not zero-filled: a small file costs a small
    // buffer.
    if (chunkSize_ < want) {
      chunk_ = std::make_unique_for_overwrite<char[]>(want);
      chunkSize_ = want;
    }
    const ssize_t n = ::pread(*file.fd, chunk_.get(), want,
                              static_cast<off_t>(file.offset + fileSent_));
    if (n <= 0) {
      // The file shrank or failed under us: the promised length cannot be
      // met.
      return Fail(n == 0 ? "file shorter than its length" : "read file failed");
    }
    out.push_back(boost::asio::buffer(chunk_.get(), static_cast<size_t>(n)));
    fileSent_ += static_cast<uint64_t>(n);
    if (fileSent_ == file.length) {
      ++next_;
      fileSent_ = 0;
    }
  }
  return {};
}

}  // namespace orvanta::http
