#include "server/session.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "server/body_reader.h"
#include "server/framing.h"
#include "server/linger.h"
#include "server/log.h"
#include "server/request_adapter.h"
#include "server/response.h"
#include "util/ascii.h"

namespace orvanta::server {

namespace {

namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::beast::error_code;

// What a handler is told when the read time-out cut the body short.
constexpr std::string_view kTimedOut = "The socket was closed due to a timeout";
constexpr std::string_view kTooLarge = "http: request body too large";

// Session is one connection's state machine: header, body, handler, write,
// then idle (or parked) until the next request, or linger and close.
class Session : public std::enable_shared_from_this<Session>, public Expiring {
 public:
  Session(EventLoop& loop, Socket socket, std::string peer,
          const RequestHandler& handler, const SessionOptions& options)
      : loop_(loop),
        socket_(std::move(socket)),
        handler_(handler),
        opts_(options),
        peer_(std::move(peer)) {
    loop_.Add(*this);
  }

  ~Session() override { loop_.Remove(*this); }

  void Start() {
    readDeadline_ = Clock::now() + opts_.readTimeout;
    if (loop_.size() > opts_.busyConnections) {
      // Many connections: wait for the first byte before taking a buffer.
      Expect(Phase::kHeader, readDeadline_);
      WaitReadable();
      return;
    }
    ReadHeader();
  }

  // Expire ends the connection whose read, write or idle time-out has
  // passed. A handler still reading its body is told why it stopped. A
  // connection that has been idle for a while is first parked: its read is
  // cancelled so that its buffer can be given back.
  void Expire() override {
    if (phase_ == Phase::kIdle && !parked_) {
      parking_ = true;
      deadline = idleSince_ + opts_.idleTimeout;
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
  enum class Phase { kHeader, kBody, kWrite, kIdle };

  void Expect(Phase phase, Clock::time_point until) {
    phase_ = phase;
    deadline = until;
  }

  // ReadSome reads what the socket has into buffer_, growing it (doubling,
  // at most to `bound` bytes) only when it is full, then calls `next`.
  template <class Next>
  void ReadSome(size_t bound, Next next) {
    size_t free = buffer_.capacity() - buffer_.size();
    if (free == 0 || buffer_.capacity() < opts_.readChunk) {
      const size_t grown = std::max(opts_.readChunk, buffer_.capacity() * 2);
      buffer_.reserve(std::min(grown, std::max(bound, buffer_.size() + 1)));
      free = buffer_.capacity() - buffer_.size();
    }
    socket_.async_read_some(
        buffer_.prepare(free),
        [self = shared_from_this(), next](error_code ec, size_t n) {
          self->buffer_.commit(n);
          next(*self, ec);
        });
  }

  // WaitReadable waits, holding no buffer, for the first byte of a request.
  void WaitReadable() {
    socket_.async_wait(Socket::wait_read,
                       [self = shared_from_this()](error_code ec) {
                         if (ec || !self->socket_.is_open()) {
                           self->Close();
                           return;
                         }
                         self->ReadHeader();
                       });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(opts_.headerLimit);
    // The body bound is checked once the header is in (see OnHeader).
    parser_->body_limit(boost::none);
    Expect(Phase::kHeader, readDeadline_);
    ParseHeader();
  }

  void ParseHeader() {
    if (buffer_.size() > 0) {
      error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (!ec && parser_->is_header_done()) {
        OnHeader();
        return;
      }
      if (ec && ec != http::error::need_more) {
        WriteLayerError(ec == http::error::header_limit
                            ? "431 Request Header Fields Too Large"
                            : "400 Bad Request");
        return;
      }
    }
    ReadSome(opts_.headerLimit + opts_.readChunk,
             [](Session& self, error_code ec) {
               if (ec) {
                 // The peer closed or reset, or the read time-out passed:
                 // no answer.
                 self.Close();
                 return;
               }
               self.ParseHeader();
             });
  }

  void OnHeader() {
    writeDeadline_ = Clock::now() + opts_.writeTimeout;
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
    if (length && *length > opts_.bodyLimit) {
      Dispatch(BodyFailure{true, std::string(kTooLarge)});
      return;
    }
    if (parser_->is_done()) {
      Dispatch(std::nullopt);
      return;
    }
    parser_->body_limit(opts_.bodyLimit);
    // A body of announced length is read into the connection's buffer and
    // handed to the handler where it lies; a chunked one goes through the
    // parser, which removes the framing.
    if (length) {
      byLength_.emplace(static_cast<size_t>(*length));
    } else {
      chunked_.emplace(*parser_);
    }
    if (msg.version() == 11 &&
        EqualsIgnoreCase(msg[http::field::expect], "100-continue")) {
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

  void ReadBody() {
    Expect(Phase::kBody, readDeadline_);
    const BodyStatus status =
        byLength_ ? byLength_->Feed(buffer_) : chunked_->Feed(buffer_);
    if (status == BodyStatus::kDone) {
      Dispatch(std::nullopt);
      return;
    }
    if (status == BodyStatus::kFailed) {
      OnBodyError(chunked_->error());
      return;
    }
    const size_t bound =
        byLength_ ? byLength_->length() : opts_.headerLimit + opts_.readChunk;
    ReadSome(bound, [](Session& self, error_code ec) {
      if (ec) {
        self.OnBodyReadError(ec);
        return;
      }
      self.ReadBody();
    });
  }

  void OnBodyError(error_code ec) {
    if (ec == http::error::body_limit) {
      Dispatch(BodyFailure{true, std::string(kTooLarge)});
      return;
    }
    // A broken chunked coding: the handler still answers, with what was
    // read and why the rest was not.
    Dispatch(BodyFailure{false, ec.message()});
  }

  void OnBodyReadError(error_code ec) {
    if (timedOut_) {
      Dispatch(BodyFailure{false, std::string(kTimedOut)});
      return;
    }
    if (ec == net::error::eof) {
      // The end of the stream before the body's end, in the parser's words
      // for either framing.
      if (chunked_) {
        chunked_->Finish();
        OnBodyError(chunked_->error());
        return;
      }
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
    Dispatch(BodyFailure{false, ec.message()});
  }

  void Dispatch(std::optional<BodyFailure> bodyFailure) {
    auto& msg = parser_->get();
    if (auto refusal = AdaptRequest(msg, request_, requestHeaders_);
        refusal.status != 0) {
      WriteLayerError(refusal.text);
      return;
    }
    if (byLength_) {
      request_.body = byLength_->Body(buffer_);
    } else if (chunked_) {
      request_.body = chunked_->Body();
    } else {
      request_.body = {};
    }
    request_.peer = peer_;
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
    if (byLength_) {
      buffer_.consume(byLength_->length());
      byLength_.reset();
    }
    chunked_.reset();
    parser_.reset();
    buffers_.clear();
    if (!keepAlive_) {
      End();
      return;
    }
    readDeadline_ = Clock::now() + opts_.readTimeout;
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
    if (loop_.size() > opts_.busyConnections) {
      // With this many connections on the loop, memory counts for more than
      // a system call per request: wait holding nothing.
      Park();
      return;
    }
    if (buffer_.capacity() > opts_.keptChunk) {
      // A buffer that grew for a large request is not kept.
      buffer_ = ReadBuffer();
    }
    idleSince_ = Clock::now();
    parked_ = false;
    parking_ = false;
    Expect(Phase::kIdle, idleSince_ + opts_.parkAfter);
    ReadSome(opts_.readChunk,
             [](Session& self, error_code ec) { self.OnIdleRead(ec); });
  }

  void OnIdleRead(error_code ec) {
    if (!ec) {
      readDeadline_ = Clock::now() + opts_.readTimeout;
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
      Expect(Phase::kIdle, idleSince_ + opts_.idleTimeout);
    }
    parking_ = false;
    parked_ = true;
    buffer_ = ReadBuffer();
    writer_.Release();
    requestHeaders_ = HeaderMap();
    socket_.async_wait(
        Socket::wait_read, [self = shared_from_this()](error_code ec) {
          if (ec || !self->socket_.is_open()) {
            self->Close();
            return;
          }
          self->readDeadline_ = Clock::now() + self->opts_.readTimeout;
          self->ReadHeader();
        });
  }

  // WriteLayerError answers a request the HTTP layer refuses, in plain text,
  // and ends the connection.
  void WriteLayerError(std::string_view text) {
    LayerError(text, layerText_);
    if (writeDeadline_ == Clock::time_point{}) {
      writeDeadline_ = Clock::now() + opts_.writeTimeout;
    }
    Expect(Phase::kWrite,
           std::max(writeDeadline_, Clock::now() + std::chrono::seconds(1)));
    net::async_write(socket_, net::buffer(layerText_),
                     [self = shared_from_this()](error_code ec, size_t) {
                       if (ec) {
                         self->Close();
                         return;
                       }
                       self->End();
                     });
  }

  // End hands the socket to Linger after the last answer; the session and
  // its buffers go as soon as nothing refers to them.
  void End() {
    deadline = Clock::time_point::max();
    Linger(loop_, std::move(socket_), opts_.lingerTimeout, opts_.lingerBytes);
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
  const SessionOptions opts_;
  std::string peer_;
  Phase phase_ = Phase::kHeader;
  bool timedOut_ = false;
  Clock::time_point idleSince_;
  bool parking_ = false;  // the idle read is being cancelled to park
  bool parked_ = false;
  Clock::time_point readDeadline_;
  Clock::time_point writeDeadline_;
  ReadBuffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<LengthBodyReader> byLength_;
  std::optional<ChunkedBodyReader> chunked_;
  Request request_;
  HeaderMap requestHeaders_;
  BufferedResponse writer_;
  bool keepAlive_ = false;
  std::vector<net::const_buffer> buffers_;
  std::string layerText_;
};

}  // namespace

void StartSession(EventLoop& loop, Socket socket, std::string peer,
                  const RequestHandler& handler,
                  const SessionOptions& options) {
  std::make_shared<Session>(loop, std::move(socket), std::move(peer), handler,
                            options)
      ->Start();
}

}  // namespace orvanta::server
