#include "server/session.h"

#include <unistd.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "server/http_date.h"
#include "server/log.h"
#include "server/peer.h"
#include "server/target.h"

namespace orvanta::server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using beast::error_code;

constexpr auto kReadTimeout = std::chrono::seconds(15);
constexpr auto kWriteTimeout = std::chrono::seconds(15);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kLingerTimeout = std::chrono::seconds(1);
constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr uint64_t kBodyLimit = 1 << 20;
constexpr size_t kFileChunk = 64 * 1024;
// The read buffer of a connection that is reading a request header: enough
// for a usual header in one read, small enough for thousands at once. It is
// released when the connection goes idle; a body gets room of its own.
constexpr size_t kReadChunk = 4 * 1024;
// Bytes of an unread request body drained after the answer, so the client
// sees the answer before the socket closes (a close with unread data sends
// a reset that can destroy it).
constexpr size_t kLingerBytes = 8 << 20;

// CurrentDate returns the current time as an IMF-fixdate, formatted once
// per second per thread.
std::string_view CurrentDate() {
  thread_local std::time_t cachedAt = -1;
  thread_local HttpDate cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    if (auto d = FormatHttpDate(now); d) {
      cached = *d;
    }
    cachedAt = now;
  }
  return cached.text();
}

// Refusal is an answer of the HTTP layer: a status and its plain text, or
// status 0 when the request may go on.
struct Refusal {
  int status = 0;
  std::string_view text;
};

// CheckFraming refuses a request whose message framing a peer could read
// differently from us. A transfer coding other than one final "chunked"
// leaves the body's end unknown (RFC 9112 section 6.3): 501 for a coding we
// do not implement, 400 for "chunked" applied twice or an empty list. An
// HTTP/1.1 request needs exactly one Host field (RFC 9112 section 3.2).
Refusal CheckFraming(const http::request_header<>& msg) {
  constexpr Refusal kBad{400, "400 Bad Request"};
  constexpr Refusal kUnknownCoding{501, "501 Not Implemented"};
  if (msg.version() == 11 && msg.count(http::field::host) != 1) {
    return kBad;
  }
  int chunked = 0;
  int codings = 0;
  const auto [first, last] = msg.equal_range(http::field::transfer_encoding);
  for (auto f = first; f != last; ++f) {
    std::string_view list = f->value();
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view()
                                             : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
        item.remove_prefix(1);
      }
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
        item.remove_suffix(1);
      }
      if (item.empty()) {
        continue;
      }
      ++codings;
      if (!beast::iequals(item, "chunked")) {
        return kUnknownCoding;
      }
      ++chunked;
    }
  }
  if (first != last && (codings == 0 || chunked != 1)) {
    return kBad;
  }
  return {};
}

bool BodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

// SessionWriter collects one response: the handler fills it, the session
// sends it when the handler returns.
class SessionWriter : public ResponseWriter {
 public:
  explicit SessionWriter(bool head) : head_(head) {}

  Fields& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (status_ != 0) {
      return;
    }
    if (code < 100 || code > 999) {
      Log("http: invalid WriteHeader code " + std::to_string(code));
      code = 500;
    }
    status_ = code;
  }

  Result<size_t> Write(std::string_view bytes) override {
    if (auto ok = StartBody(); !ok) {
      return std::unexpected(ok.error());
    }
    length_ += bytes.size();
    if (!head_ && !bytes.empty()) {
      if (pieces_.empty() || pieces_.back().file.fd) {
        pieces_.emplace_back();
      }
      pieces_.back().bytes.append(bytes);
    }
    return bytes.size();
  }

  Result<size_t> WriteFile(FileSegment segment) override {
    if (auto ok = StartBody(); !ok) {
      return std::unexpected(ok.error());
    }
    if (!segment.fd || *segment.fd < 0) {
      return Fail("invalid file segment");
    }
    length_ += segment.length;
    if (!head_ && segment.length > 0) {
      pieces_.push_back(Piece{std::string(), std::move(segment)});
    }
    return segment.length;
  }

  void OnWriteFailure(std::function<void(const Error&)> f) override {
    onFailure_.push_back(std::move(f));
  }

  struct Piece {
    std::string bytes;
    FileSegment file;  // used when file.fd is set
  };

  int status() const { return status_ == 0 ? 200 : status_; }
  uint64_t length() const { return length_; }
  std::vector<Piece>& pieces() { return pieces_; }

  void Failed(const Error& e) {
    for (auto& f : onFailure_) {
      f(e);
    }
    onFailure_.clear();
  }

 private:
  Result<void> StartBody() {
    if (status_ == 0) {
      status_ = 200;
    }
    if (!BodyAllowed(status_)) {
      return Fail(
          "http: request method or response status code does not allow body");
    }
    return {};
  }

  bool head_;
  Fields header_;
  int status_ = 0;
  uint64_t length_ = 0;
  std::vector<Piece> pieces_;
  std::vector<std::function<void(const Error&)>> onFailure_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const RequestHandler> handler)
      : stream_(std::move(socket)),
        idleTimer_(stream_.get_executor()),
        handler_(std::move(handler)) {}

  void Start() {
    error_code ec;
    const auto remote = stream_.socket().remote_endpoint(ec);
    if (ec) {
      return;
    }
    peer_ = FormatPeer(remote);
    stream_.socket().set_option(tcp::no_delay(true), ec);
    readDeadline_ = Clock::now() + kReadTimeout;
    ReadHeader();
  }

 private:
  void ReadHeader() {
    // Read in large pieces: the buffer's free room is what one read takes,
    // and a fresh buffer would take 512 bytes at a time.
    if (buffer_.capacity() < kReadChunk) {
      buffer_.reserve(kReadChunk);
    }
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body bound is checked once the header is in (see OnHeader).
    parser_->body_limit(boost::none);
    stream_.expires_at(readDeadline_);
    http::async_read_header(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void OnHeader(error_code ec, size_t) {
    if (ec) {
      OnHeaderError(ec);
      return;
    }
    writeDeadline_ = Clock::now() + kWriteTimeout;
    const auto& msg = parser_->get();
    if (msg.version() < 10 || msg.version() > 11) {
      WriteLayerError(505, "505 HTTP Version Not Supported");
      return;
    }
    if (auto refusal = CheckFraming(msg); refusal.status != 0) {
      WriteLayerError(refusal.status, refusal.text);
      return;
    }
    const auto length = parser_->content_length();
    if (length && *length > kBodyLimit) {
      Dispatch(BodyFailure{true, "http: request body too large"});
      return;
    }
    if (parser_->is_done()) {
      Dispatch(std::nullopt);
      return;
    }
    parser_->body_limit(kBodyLimit);
    if (length) {
      // Room for the announced body (up to 64 KiB at a time), so it arrives
      // in as few reads as the peer sends it in.
      const size_t need =
          buffer_.size() +
          static_cast<size_t>(std::min<uint64_t>(*length, kFileChunk));
      if (buffer_.capacity() < need) {
        buffer_.reserve(need);
      }
    }
    const auto expect = msg[http::field::expect];
    if (msg.version() == 11 && beast::iequals(expect, "100-continue")) {
      static constexpr std::string_view kContinue =
          "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_at(writeDeadline_);
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](error_code ec, size_t) {
                         if (ec) {
                           self->Close();
                           return;
                         }
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void OnHeaderError(error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      WriteLayerError(431, "431 Request Header Fields Too Large");
      return;
    }
    if (ec == http::error::end_of_stream ||
        ec == http::error::partial_message ||
        ec.category() !=
            http::make_error_code(http::error::bad_target).category()) {
      // The peer closed or reset, or the read time-out passed: no answer.
      Close();
      return;
    }
    WriteLayerError(400, "400 Bad Request");
  }

  void ReadBody() {
    stream_.expires_at(readDeadline_);
    http::async_read(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&Session::OnBody, shared_from_this()));
  }

  void OnBody(error_code ec, size_t) {
    if (!ec) {
      Dispatch(std::nullopt);
      return;
    }
    if (ec == http::error::body_limit) {
      Dispatch(BodyFailure{true, "http: request body too large"});
      return;
    }
    if (ec == net::error::connection_reset ||
        ec == net::error::operation_aborted ||
        ec == net::error::bad_descriptor) {
      Close();
      return;
    }
    // A time-out, an early end of the stream or a broken chunked coding: the
    // handler still answers, with what was read and why the rest was not.
    Dispatch(BodyFailure{false, ec.message()});
  }

  void Dispatch(std::optional<BodyFailure> bodyFailure) {
    auto& msg = parser_->get();
    request_ = Request{};
    request_.method = msg.method_string();
    request_.target = msg.target();
    if (request_.target == "*") {
      // "*" names the server as a whole; only OPTIONS means anything for it.
      if (request_.method != "OPTIONS") {
        WriteLayerError(400, "400 Bad Request");
        return;
      }
      request_.rawPath = request_.target;
      request_.path = "*";
    } else {
      auto target = SplitTarget(request_.target);
      if (!target) {
        WriteLayerError(400, "400 Bad Request");
        return;
      }
      auto path = DecodePath(target->rawPath);
      if (!path) {
        WriteLayerError(400, "400 Bad Request");
        return;
      }
      request_.rawPath = target->rawPath;
      request_.query = target->query;
      request_.hasQuery = target->hasQuery;
      request_.path = std::move(*path);
    }
    request_.headers = &msg.base();
    request_.body = msg.body();
    request_.peer = peer_;
    request_.version = msg.version();
    keepAlive_ = msg.keep_alive() && !bodyFailure.has_value();
    writer_.emplace(request_.method == "HEAD");
    request_.bodyFailure = std::move(bodyFailure);
    try {
      (*handler_)(*writer_, request_);
    } catch (const std::exception& e) {
      Log("http: panic serving " + peer_ + ": " + e.what());
      Close();
      return;
    } catch (...) {
      Log("http: panic serving " + peer_);
      Close();
      return;
    }
    SendResponse();
  }

  void SendResponse() {
    const int status = writer_->status();
    Fields& h = writer_->Header();
    if (status < 200 || status == 204) {
      h.erase(http::field::content_length);
    } else if (status != 304) {
      h.set(http::field::content_length, std::to_string(writer_->length()));
    }
    if (h.find(http::field::date) == h.end()) {
      h.set(http::field::date, CurrentDate());
    }
    if (!keepAlive_) {
      h.set(http::field::connection, "close");
    } else if (request_.version == 10) {
      h.set(http::field::connection, "keep-alive");
    }
    head_.clear();
    head_.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
    head_.append(http::obsolete_reason(static_cast<http::status>(status)));
    head_.append("\r\n");
    for (const auto& f : h) {
      head_.append(f.name_string())
          .append(": ")
          .append(f.value())
          .append("\r\n");
    }
    head_.append("\r\n");
    if (!BodyAllowed(status)) {
      writer_->pieces().clear();
    }
    headSent_ = false;
    piece_ = 0;
    fileSent_ = 0;
    WriteNext();
  }

  // WriteNext sends the header (first time), the buffered pieces up to the
  // next file, and one chunk of that file, in one gathered write.
  void WriteNext() {
    auto& pieces = writer_->pieces();
    buffers_.clear();
    if (!headSent_) {
      buffers_.push_back(net::buffer(head_));
      headSent_ = true;
    }
    while (piece_ < pieces.size() && !pieces[piece_].file.fd) {
      buffers_.push_back(net::buffer(pieces[piece_].bytes));
      ++piece_;
    }
    if (piece_ < pieces.size()) {
      const FileSegment& file = pieces[piece_].file;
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
        // met, so the connection has to end.
        writer_->Failed(Error{n == 0 ? "file shorter than its length"
                                     : "read file failed"});
        Close();
        return;
      }
      buffers_.push_back(net::buffer(chunk_.get(), static_cast<size_t>(n)));
      fileSent_ += static_cast<uint64_t>(n);
      if (fileSent_ == file.length) {
        ++piece_;
        fileSent_ = 0;
      }
    }
    if (buffers_.empty()) {
      Finish();
      return;
    }
    stream_.expires_at(writeDeadline_);
    net::async_write(stream_, buffers_,
                     [self = shared_from_this()](error_code ec, size_t) {
                       if (ec) {
                         self->writer_->Failed(Error{ec.message()});
                         self->Close();
                         return;
                       }
                       self->WriteNext();
                     });
  }

  void Finish() {
    writer_.reset();
    request_ = Request{};
    parser_.reset();
    chunk_.reset();
    chunkSize_ = 0;
    buffers_ = {};
    head_ = {};
    if (!keepAlive_) {
      Linger();
      return;
    }
    readDeadline_ = Clock::now() + kReadTimeout;
    if (buffer_.size() > 0) {
      // A pipelined request is already here: it begins now.
      ReadHeader();
      return;
    }
    WaitIdle();
  }

  // WaitIdle waits up to the idle time-out for the first byte of the next
  // request, holding no buffer meanwhile.
  void WaitIdle() {
    buffer_ = beast::flat_buffer();
    stream_.expires_never();
    idleTimer_.expires_after(kIdleTimeout);
    idleTimer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) {
        self->Close();
      }
    });
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
          self->idleTimer_.cancel();
          if (ec || !self->stream_.socket().is_open()) {
            self->Close();
            return;
          }
          self->readDeadline_ = Clock::now() + kReadTimeout;
          self->ReadHeader();
        });
  }

  // WriteLayerError answers a request the HTTP layer refuses, in plain text,
  // and closes the connection.
  void WriteLayerError(int status, std::string_view text) {
    head_.clear();
    head_.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
    head_.append(text.substr(4));
    head_.append(
        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n");
    head_.append("Content-Length: ")
        .append(std::to_string(text.size()))
        .append("\r\n\r\n");
    head_.append(text);
    if (writeDeadline_ == Clock::time_point{}) {
      writeDeadline_ = Clock::now() + kWriteTimeout;
    }
    stream_.expires_at(
        std::max(writeDeadline_, Clock::now() + std::chrono::seconds(1)));
    net::async_write(stream_, net::buffer(head_),
                     [self = shared_from_this()](error_code ec, size_t) {
                       if (ec) {
                         self->Close();
                         return;
                       }
                       self->Linger();
                     });
  }

  // Linger ends a connection after an answer: it stops sending and drains
  // what the client still sends, bounded in time and bytes, then closes.
  void Linger() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      Close();
      return;
    }
    buffer_ = beast::flat_buffer();
    drain_ = std::make_unique<std::array<char, 16384>>();
    drained_ = 0;
    stream_.expires_after(kLingerTimeout);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(net::buffer(*drain_), [self = shared_from_this()](
                                                      error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kLingerBytes) {
        self->Close();
        return;
      }
      self->Drain();
    });
  }

  void Close() {
    idleTimer_.cancel();
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  net::steady_timer idleTimer_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const RequestHandler> handler_;
  std::string peer_;
  Clock::time_point readDeadline_;
  Clock::time_point writeDeadline_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  std::optional<SessionWriter> writer_;
  bool keepAlive_ = false;
  std::string head_;
  bool headSent_ = false;
  size_t piece_ = 0;
  uint64_t fileSent_ = 0;
  std::unique_ptr<char[]> chunk_;
  size_t chunkSize_ = 0;
  std::vector<net::const_buffer> buffers_;
  std::unique_ptr<std::array<char, 16384>> drain_;
  size_t drained_ = 0;
};

}  // namespace

void StartSession(tcp::socket socket,
                  std::shared_ptr<const RequestHandler> handler) {
  std::make_shared<Session>(std::move(socket), std::move(handler))->Start();
}

}  // namespace orvanta::server
