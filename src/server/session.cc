#include "server/session.h"

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "server/log.h"
#include "server/response.h"
#include "server/target.h"
#include "util/ascii.h"

namespace orvanta::server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using beast::error_code;

constexpr auto kReadTimeout = std::chrono::seconds(15);
constexpr auto kWriteTimeout = std::chrono::seconds(15);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kLingerTimeout = std::chrono::seconds(1);
// An idle connection keeps its buffers this long before it is parked, as
// long as its loop holds at most kBusyConnections; beyond that it parks at
// once (so 10,000 idle connections cost no read buffers).
constexpr auto kParkAfter = std::chrono::seconds(1);
constexpr size_t kBusyConnections = 1024;
constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr uint64_t kBodyLimit = 1 << 20;
// A busy connection keeps a read buffer up to this size between requests,
// so requests with bodies of a few kilobytes arrive in one read.
constexpr size_t kKeptChunk = 64 * 1024;
// The read buffer of a connection that is reading a request header: enough
// for a usual header in one read, small enough for thousands at once. It is
// released when the connection goes idle; a body gets room of its own.
constexpr size_t kReadChunk = 4 * 1024;
// Bytes of an unread request body drained after the answer, so the client
// sees the answer before the socket closes (a close with unread data sends
// a reset that can destroy it).
constexpr size_t kLingerBytes = 8 << 20;
// What a handler is told when the read time-out cut the body short.
constexpr std::string_view kTimedOut = "The socket was closed due to a timeout";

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
      item = TrimOws(item);
      if (item.empty()) {
        continue;
      }
      ++codings;
      if (!EqualsIgnoreCase(item, "chunked")) {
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

class Session : public std::enable_shared_from_this<Session>, public Expiring {
 public:
  Session(EventLoop& loop, Socket socket, std::string peer,
          const RequestHandler& handler)
      : loop_(loop),
        socket_(std::move(socket)),
        handler_(handler),
        peer_(std::move(peer)) {
    loop_.Add(*this);
  }

  ~Session() override { loop_.Remove(*this); }

  void Start() {
    readDeadline_ = Clock::now() + kReadTimeout;
    if (loop_.size() > kBusyConnections) {
      // Many connections: wait for the first byte before taking a buffer.
      Expect(Phase::kHeader, readDeadline_);
      socket_.async_wait(Socket::wait_read,
                         [self = shared_from_this()](error_code ec) {
                           if (ec || !self->socket_.is_open()) {
                             self->Close();
                             return;
                           }
                           self->ReadHeader();
                         });
      return;
    }
    ReadHeader();
  }

  // Expire ends the connection whose read, write, idle or linger time-out
  // has passed. A handler still reading its body is told why it stopped. A
  // connection that has been idle for a while is first parked: its read is
  // cancelled so that its buffer can be given back.
  void Expire() override {
    if (phase_ == Phase::kIdle && !parked_) {
      parking_ = true;
      deadline = idleSince_ + kIdleTimeout;
      error_code ignored;
      socket_.cancel(ignored);
      return;
    }
    deadline = Clock::time_point::max();
    if (phase_ == Phase::kBody) {
      timedOut_ = true;
    }
    Close();
  }

 private:
  enum class Phase { kHeader, kBody, kWrite, kIdle, kLinger };

  void Expect(Phase phase, Clock::time_point until) {
    phase_ = phase;
    deadline = until;
  }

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
    Expect(Phase::kHeader, readDeadline_);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(error_code ec) {
    if (ec) {
      OnHeaderError(ec);
      return;
    }
    writeDeadline_ = Clock::now() + kWriteTimeout;
    const auto& msg = parser_->get();
    if (msg.version() < 10 || msg.version() > 11) {
      WriteLayerError("505 HTTP Version Not Supported");
      return;
    }
    if (auto refusal = CheckFraming(msg); refusal.status != 0) {
      WriteLayerError(refusal.text);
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
    // A body of announced length is read into the connection's buffer and
    // handed to the handler where it lies; a chunked one goes through the
    // parser, which removes the framing.
    fixedBody_ = length.has_value();
    bodyLength_ = static_cast<size_t>(length.value_or(0));
    const auto expect = msg[http::field::expect];
    if (msg.version() == 11 && EqualsIgnoreCase(expect, "100-continue")) {
      static constexpr std::string_view kContinue =
          "HTTP/1.1 100 Continue\r\n\r\n";
      Expect(Phase::kWrite, writeDeadline_);
      net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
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
      WriteLayerError("431 Request Header Fields Too Large");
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
    WriteLayerError("400 Bad Request");
  }

  void ReadBody() {
    if (fixedBody_) {
      ReadFixedBody();
      return;
    }
    Expect(Phase::kBody, readDeadline_);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, size_t) {
                       self->OnBody(ec);
                     });
  }

  void ReadFixedBody() {
    if (buffer_.size() >= bodyLength_) {
      Dispatch(std::nullopt);
      return;
    }
    // Room for the whole body at once, so it arrives in as few reads as the
    // peer sends it in.
    if (buffer_.capacity() < bodyLength_) {
      buffer_.reserve(bodyLength_);
    }
    Expect(Phase::kBody, readDeadline_);
    socket_.async_read_some(
        buffer_.prepare(buffer_.capacity() - buffer_.size()),
        [self = shared_from_this()](error_code ec, size_t n) {
          self->buffer_.commit(n);
          if (ec || self->buffer_.size() >= self->bodyLength_) {
            self->OnBody(ec);
            return;
          }
          self->ReadFixedBody();
        });
  }

  void OnBody(error_code ec) {
    if (!ec) {
      Dispatch(std::nullopt);
      return;
    }
    if (timedOut_) {
      Dispatch(BodyFailure{false, std::string(kTimedOut)});
      return;
    }
    if (ec == http::error::body_limit) {
      Dispatch(BodyFailure{true, "http: request body too large"});
      return;
    }
    if (ec == net::error::eof) {
      // A body of announced length cut short by the end of the stream, in
      // the words the parser uses for a chunked one.
      Dispatch(BodyFailure{
          false,
          http::make_error_code(http::error::partial_message).message()});
      return;
    }
    if (ec == net::error::connection_reset ||
        ec == net::error::operation_aborted ||
        ec == net::error::bad_descriptor) {
      Close();
      return;
    }
    // An early end of the stream or a broken chunked coding: the handler
    // still answers, with what was read and why the rest was not.
    Dispatch(BodyFailure{false, ec.message()});
  }

  void Dispatch(std::optional<BodyFailure> bodyFailure) {
    auto& msg = parser_->get();
    request_.method = msg.method_string();
    request_.target = msg.target();
    request_.prefix = {};
    request_.query = {};
    request_.hasQuery = false;
    if (request_.target == "*") {
      // "*" names the server as a whole; only OPTIONS means anything for it.
      if (request_.method != "OPTIONS") {
        WriteLayerError("400 Bad Request");
        return;
      }
      request_.rawPath = request_.target;
      request_.path.assign(1, '*');
    } else {
      auto target = SplitTarget(request_.target);
      if (!target) {
        WriteLayerError("400 Bad Request");
        return;
      }
      if (auto ok = DecodePathInto(target->rawPath, request_.path); !ok) {
        WriteLayerError("400 Bad Request");
        return;
      }
      request_.prefix = target->prefix;
      request_.rawPath = target->rawPath;
      request_.query = target->query;
      request_.hasQuery = target->hasQuery;
    }
    requestHeaders_.Clear();
    for (const auto& f : msg) {
      requestHeaders_.Add(f.name_string(), f.value());
    }
    request_.headers = &requestHeaders_;
    if (fixedBody_) {
      const auto data = buffer_.data();
      request_.body = std::string_view(static_cast<const char*>(data.data()),
                                       std::min(data.size(), bodyLength_));
    } else {
      request_.body = msg.body();
    }
    request_.peer = peer_;
    request_.version = msg.version();
    keepAlive_ = msg.keep_alive() && !bodyFailure.has_value();
    writer_.Reset(request_.method == "HEAD");
    request_.bodyFailure = std::move(bodyFailure);
    try {
      handler_(writer_, request_);
    } catch (const std::exception& e) {
      Log("http: panic serving " + peer_ + ": " + e.what());
      Close();
      return;
    } catch (...) {
      Log("http: panic serving " + peer_);
      Close();
      return;
    }
    writer_.Serialize(keepAlive_, request_.version);
    Expect(Phase::kWrite, writeDeadline_);
    WriteNext();
  }

  // WriteNext sends the next gathered piece of the response.
  void WriteNext() {
    if (auto ok = writer_.Gather(buffers_); !ok) {
      writer_.Failed(ok.error());
      Close();
      return;
    }
    if (buffers_.empty()) {
      Finish();
      return;
    }
    net::async_write(socket_, buffers_,
                     [self = shared_from_this()](error_code ec, size_t) {
                       if (ec) {
                         self->writer_.Failed(Error{ec.message()});
                         self->Close();
                         return;
                       }
                       self->WriteNext();
                     });
  }

  void Finish() {
    request_.headers = nullptr;
    request_.body = {};
    request_.bodyFailure.reset();
    if (fixedBody_) {
      buffer_.consume(bodyLength_);
      fixedBody_ = false;
      bodyLength_ = 0;
    }
    parser_.reset();
    buffers_.clear();
    if (!keepAlive_) {
      writer_.Release();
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
  // request. It reads straight into the connection's buffer, so a busy
  // connection costs no extra system call between requests; after a short
  // while without a byte the connection is parked (see Park).
  void WaitIdle() {
    if (loop_.size() > kBusyConnections) {
      // With this many connections on the loop, memory counts for more than
      // a system call per request: wait holding nothing.
      Park();
      return;
    }
    if (buffer_.capacity() > kKeptChunk) {
      // A buffer that grew for a large request is not kept.
      buffer_ = beast::flat_buffer();
    }
    if (buffer_.capacity() < kReadChunk) {
      buffer_.reserve(kReadChunk);
    }
    idleSince_ = Clock::now();
    parked_ = false;
    parking_ = false;
    Expect(Phase::kIdle, idleSince_ + kParkAfter);
    socket_.async_read_some(
        buffer_.prepare(buffer_.capacity() - buffer_.size()),
        [self = shared_from_this()](error_code ec, size_t n) {
          self->OnIdleRead(ec, n);
        });
  }

  void OnIdleRead(error_code ec, size_t n) {
    if (!ec) {
      buffer_.commit(n);
      readDeadline_ = Clock::now() + kReadTimeout;
      ReadHeader();
      return;
    }
    if (ec == net::error::operation_aborted && parking_ && socket_.is_open()) {
      Park();
      return;
    }
    Close();
  }

  // Park gives back the buffers of a connection that has been idle for a
  // while and waits for it to become readable, holding nothing meanwhile.
  void Park() {
    if (phase_ != Phase::kIdle) {
      idleSince_ = Clock::now();
      Expect(Phase::kIdle, idleSince_ + kIdleTimeout);
    }
    parking_ = false;
    parked_ = true;
    buffer_ = beast::flat_buffer();
    writer_.Release();
    requestHeaders_ = HeaderMap();
    socket_.async_wait(Socket::wait_read,
                       [self = shared_from_this()](error_code ec) {
                         if (ec || !self->socket_.is_open()) {
                           self->Close();
                           return;
                         }
                         self->readDeadline_ = Clock::now() + kReadTimeout;
                         self->ReadHeader();
                       });
  }

  // WriteLayerError answers a request the HTTP layer refuses, in plain text,
  // and closes the connection.
  void WriteLayerError(std::string_view text) {
    LayerError(text, layerText_);
    if (writeDeadline_ == Clock::time_point{}) {
      writeDeadline_ = Clock::now() + kWriteTimeout;
    }
    Expect(Phase::kWrite,
           std::max(writeDeadline_, Clock::now() + std::chrono::seconds(1)));
    net::async_write(socket_, net::buffer(layerText_),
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
    socket_.shutdown(Socket::shutdown_send, ec);
    if (ec) {
      Close();
      return;
    }
    buffer_ = beast::flat_buffer();
    drain_ = std::make_unique<std::array<char, 16384>>();
    drained_ = 0;
    Expect(Phase::kLinger, Clock::now() + kLingerTimeout);
    Drain();
  }

  void Drain() {
    socket_.async_read_some(net::buffer(*drain_), [self = shared_from_this()](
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
    deadline = Clock::time_point::max();
    error_code ec;
    socket_.shutdown(Socket::shutdown_both, ec);
    socket_.close(ec);
  }

  EventLoop& loop_;
  Socket socket_;
  const RequestHandler& handler_;
  std::string peer_;
  Phase phase_ = Phase::kHeader;
  bool timedOut_ = false;
  Clock::time_point idleSince_;
  bool parking_ = false;  // the idle read is being cancelled to park
  bool parked_ = false;
  Clock::time_point readDeadline_;
  Clock::time_point writeDeadline_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  HeaderMap requestHeaders_;
  BufferedResponse writer_;
  bool keepAlive_ = false;
  bool fixedBody_ = false;  // the body lies in buffer_, bodyLength_ bytes
  size_t bodyLength_ = 0;
  std::vector<net::const_buffer> buffers_;
  std::string layerText_;
  std::unique_ptr<std::array<char, 16384>> drain_;
  size_t drained_ = 0;
};

}  // namespace

void StartSession(EventLoop& loop, Socket socket, std::string peer,
                  const RequestHandler& handler) {
  std::make_shared<Session>(loop, std::move(socket), std::move(peer), handler)
      ->Start();
}

}  // namespace orvanta::server
