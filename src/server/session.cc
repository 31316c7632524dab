#include "server/session.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/body_reader.h"
#include "server/framing.h"
#include "server/linger.h"
#include "server/request_adapter.h"
#include "server/request_budget.h"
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
// The refusal when the request budget has no room for a request's bytes.
constexpr std::string_view kUnavailable = "503 Service Unavailable";
constexpr std::string_view kRetryAfter = "Retry-After: 1\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kBadVersion = "505 HTTP Version Not Supported";
// Empty lines ignored before one request line; more are refused, so they
// are no way to hold a connection open.
constexpr size_t kMaxEmptyLines = 8;

// Session is one connection's state machine: header, body, handler, write,
// then idle (parked after a while) until the next request, or linger.
class Session : public std::enable_shared_from_this<Session>, public Expiring {
 public:
  Session(EventLoop& loop, Socket socket, std::string peer,
          const RequestHandler& handler, const SessionOptions& options)
      : loop_(loop),
        socket_(std::move(socket)),
        handler_(handler),
        opts_(options),
        budget_(options.budget != nullptr ? *options.budget
                                          : RequestBudget::Process()),
        peer_(std::move(peer)) {
    loop_.Add(*this);
    buffer_.Attach(&loop_.pool(), &budget_, opts_.readChunk);
  }

  ~Session() override { loop_.Remove(*this); }

  void Start() {
    readDeadline_ = Clock::now() + opts_.readTimeout;
    Expect(Phase::kHeader, readDeadline_);
    // Many connections: wait for the first byte before taking a buffer.
    loop_.size() > opts_.busyConnections ? WaitReadable() : ReadHeader();
  }

  // Shed closes the connection while it waits between requests.
  void Shed() override {
    if (phase_ == Phase::kIdle) {
      Close();
    }
  }

  // Expire ends the connection whose read, write or idle time-out has
  // passed; a handler still reading its body is told why it stopped. An
  // idle connection is first parked: its read is cancelled so that its
  // buffer can be given back.
  void Expire() override {
    if (phase_ == Phase::kIdle && !parked_) {
      parking_ = true;
      deadline = idleSince_ + opts_.idleTimeout;
      error_code ignored;
      socket_.cancel(ignored);
      return;
    }
    deadline = Clock::time_point::max();
    error_code ignored;
    if (phase_ == Phase::kBody) {
      // The handler is told its body stopped, and its answer goes out
      // within the write time-out (from the end of the header).
      timedOut_ = true;
      socket_.cancel(ignored);
      return;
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
  // at most to `bound` bytes) only when it is full, then calls `next`. A
  // budget without room for the growth refuses the request.
  template <class Next>
  void ReadSome(size_t bound, Next next) {
    if (buffer_.capacity() == buffer_.size()) {
      const size_t grown = std::max(opts_.readChunk, buffer_.capacity() * 2);
      if (!buffer_.Reserve(
              std::min(grown, std::max(bound, buffer_.size() + 1)))) {
        WriteLayerError(kUnavailable, kRetryAfter);
        return;
      }
    }
    socket_.async_read_some(
        buffer_.prepare(buffer_.capacity() - buffer_.size()),
        [self = shared_from_this(), next](error_code ec, size_t n) {
          self->buffer_.commit(n);
          next(*self, ec);
        });
  }

  // WaitReadable waits, holding no buffer, for the first byte of a request.
  void WaitReadable() {
    socket_.async_wait(
        Socket::wait_read, [self = shared_from_this()](error_code ec) {
          if (ec || !self->socket_.is_open()) {
            self->Close();
            return;
          }
          self->loop_.MarkBusy(*self);
          if (self->phase_ == Phase::kIdle) {
            self->readDeadline_ = Clock::now() + self->opts_.readTimeout;
          }
          self->ReadHeader();
        });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(opts_.headerLimit);
    parser_->body_limit(boost::none);  // checked once the header is in
    emptyLines_ = 0;
    lineSeen_ = false;
    versionSeen_ = false;
    Expect(Phase::kHeader, readDeadline_);
    ParseHeader();
  }

  void ParseHeader() {
    if (!lineSeen_) {
      buffer_.consume(LeadingEmptyLines(buffer_.view(), emptyLines_));
      lineSeen_ = buffer_.size() > 0 && buffer_.view()[0] != '\r';
    }
    if (emptyLines_ > kMaxEmptyLines) {
      WriteLayerError(kBadRequest.text);
      return;
    }
    if (const size_t eol = buffer_.view().find("\r\n");
        lineSeen_ && !versionSeen_ && eol != std::string_view::npos) {
      versionSeen_ = true;
      const LineVersion v = ClassifyVersion(buffer_.view().substr(0, eol));
      if (v == LineVersion::kOtherMajor) {
        WriteLayerError(kBadVersion);
        return;
      }
      if (v == LineVersion::kHigherMinor) {
        buffer_.begin()[eol - 1] = '1';  // read as HTTP/1.1
      }
    }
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
    ReadSome(opts_.headerLimit, [](Session& self, error_code ec) {
      // The peer closed or reset, or the read time-out passed: no answer.
      ec ? self.Close() : self.ParseHeader();
    });
  }

  void OnHeader() {
    // The handler's clock and the write time-out start here.
    request_.start = Clock::now();
    writeDeadline_ = request_.start + opts_.writeTimeout;
    const auto& msg = parser_->get();
    if (msg.version() < 10 || msg.version() > 11) {
      WriteLayerError(kBadVersion);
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
      parser_->get().body().Attach(&loop_.pool(), &budget_, 0);
      chunked_.emplace(*parser_);
    }
    if (msg.version() == 11 &&
        EqualsIgnoreCase(msg[http::field::expect], "100-continue")) {
      Expect(Phase::kWrite, writeDeadline_);
      net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](error_code ec, size_t) {
                         ec ? self->Close() : self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    Expect(Phase::kBody, readDeadline_);
    const BodyStatus status =
        byLength_ ? byLength_->Feed(buffer_) : chunked_->Feed(buffer_);
    if (status != BodyStatus::kMore) {
      if (status == BodyStatus::kRefused) {
        WriteLayerError(kUnavailable, kRetryAfter);
      } else {
        Dispatch(status == BodyStatus::kDone
                     ? std::nullopt
                     : BodyFailureFor(chunked_->error()));
      }
      return;
    }
    const size_t bound = byLength_ ? byLength_->length() : opts_.headerLimit;
    ReadSome(bound, [](Session& self, error_code ec) {
      if (!ec) {
        self.ReadBody();
        return;
      }
      if (ec == net::error::eof && self.chunked_) {
        self.chunked_->Finish();
        ec = self.chunked_->error();
      }
      auto failure = self.timedOut_ ? BodyFailure{false, std::string(kTimedOut)}
                                    : BodyFailureFor(ec);
      failure ? self.Dispatch(std::move(failure)) : self.Close();
    });
  }

  void Dispatch(std::optional<BodyFailure> bodyFailure) {
    auto& msg = parser_->get();
    if (auto refusal = AdaptRequest(msg, request_, requestHeaders_);
        refusal.status != 0) {
      WriteLayerError(refusal.text);
      return;
    }
    request_.body = byLength_  ? byLength_->Body(buffer_)
                    : chunked_ ? chunked_->Body()
                               : std::string_view();
    request_.peer = peer_;
    keepAlive_ = msg.keep_alive() && !bodyFailure.has_value();
    writer_.Reset(request_.method == "HEAD");
    request_.bodyFailure = std::move(bodyFailure);
    if (!CallHandler(handler_, writer_, request_)) {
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
    // A pipelined request already here begins now.
    buffer_.size() > 0 ? ReadHeader() : WaitIdle();
  }

  // WaitIdle waits up to the idle time-out for the next request, reading
  // straight into the connection's buffer, so a busy connection costs no
  // extra system call between requests. With many connections on the loop,
  // or after parkAfter without a byte, it parks instead (see Park).
  void WaitIdle() {
    loop_.MarkIdle(*this);
    idleSince_ = Clock::now();
    if (loop_.size() > opts_.busyConnections) {
      Park();
      return;
    }
    buffer_.Shrink(opts_.keptChunk);  // a buffer grown for a large body
    parked_ = false;
    parking_ = false;
    Expect(Phase::kIdle, idleSince_ + opts_.parkAfter);
    ReadSome(opts_.readChunk, [](Session& self, error_code ec) {
      if (!ec) {
        self.loop_.MarkBusy(self);
        self.readDeadline_ = Clock::now() + self.opts_.readTimeout;
        self.ReadHeader();
      } else if (ec == net::error::operation_aborted && self.parking_ &&
                 self.socket_.is_open()) {
        self.Park();
      } else {
        self.Close();
      }
    });
  }

  // Park gives back the buffers of an idle connection and waits for it to
  // become readable, holding nothing meanwhile.
  void Park() {
    Expect(Phase::kIdle, idleSince_ + opts_.idleTimeout);
    parking_ = false;
    parked_ = true;
    buffer_.Release();
    writer_.Release();
    requestHeaders_ = HeaderMap();
    WaitReadable();
  }

  // WriteLayerError answers a request the HTTP layer refuses, in plain
  // text, and ends the connection.
  void WriteLayerError(std::string_view text, std::string_view extra = {}) {
    LayerError(text, layerText_, extra);
    if (writeDeadline_ == Clock::time_point{}) {
      writeDeadline_ = Clock::now() + opts_.writeTimeout;
    }
    Expect(Phase::kWrite,
           std::max(writeDeadline_, Clock::now() + std::chrono::seconds(1)));
    net::async_write(socket_, net::buffer(layerText_),
                     [self = shared_from_this()](error_code ec, size_t) {
                       ec ? self->Close() : self->End();
                     });
  }

  // End hands the socket to Linger after the last answer; the session and
  // its buffers go as soon as nothing refers to them.
  void End() {
    deadline = Clock::time_point::max();
    buffer_.Release();
    Linger(loop_, std::move(socket_), opts_.lingerTimeout, opts_.lingerBytes);
  }

  void Close() {
    deadline = Clock::time_point::max();
    loop_.MarkBusy(*this);
    error_code ec;
    socket_.shutdown(Socket::shutdown_both, ec);
    socket_.close(ec);
  }

  EventLoop& loop_;
  Socket socket_;
  const RequestHandler& handler_;
  const SessionOptions opts_;
  RequestBudget& budget_;
  std::string peer_;
  Phase phase_ = Phase::kHeader;
  bool timedOut_ = false;
  size_t emptyLines_ = 0;  // ignored before this request's line
  bool lineSeen_ = false;  // its first byte has come
  bool versionSeen_ = false;
  bool parking_ = false;  // the idle read is being cancelled to park
  bool parked_ = false;
  Clock::time_point idleSince_;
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
