#include "http/session.h"

#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/linger.h"
#include "http/refusal.h"
#include "http/request_adapter.h"
#include "http/request_budget.h"
#include "http/request_reader.h"
#include "http/response.h"

namespace orvanta::http {

namespace {

namespace net = boost::asio;
using boost::beast::error_code;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
using Step = RequestReader::Step;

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
        reader_(buffer_, loop_.pool(), budget_, opts_) {
    loop_.Add(*this);
    request_.peer = std::move(peer);
    buffer_.Attach(&loop_.pool(), &budget_, opts_.readChunk);
  }

  ~Session() override { loop_.Remove(*this); }

  void Start() {
    readDeadline_ = Clock::now() + opts_.readTimeout;
    Expect(Phase::kHeader, readDeadline_);
    // Many connections: wait for the first byte before taking a buffer.
    loop_.size() > opts_.busyConnections ? WaitReadable() : ReadHeader();
  }

  // Shed is called only while the connection is marked idle: no request.
  void Shed() override { Close(); }

  // Expire ends the connection whose read, write or idle time-out has
  // passed. An idle connection is first parked: its read is cancelled so
  // that its buffer can be given back. A handler still reading its body is
  // told why it stopped, and answers within the write time-out.
  void Expire() override {
    error_code ignored;
    if (phase_ == Phase::kIdle && !parked_) {
      parking_ = true;
      deadline = idleSince_ + opts_.idleTimeout;
      socket_.cancel(ignored);
      return;
    }
    deadline = Clock::time_point::max();
    timedOut_ = phase_ == Phase::kBody;
    timedOut_ ? socket_.cancel(ignored) : Close();
  }

 private:
  enum class Phase { kHeader, kBody, kWrite, kIdle };

  void Expect(Phase phase, Clock::time_point until) {
    phase_ = phase;
    deadline = until;
  }

  // ReadSome reads what the socket has into buffer_ (grown, as far as
  // `bound`, only when full), then calls `next`. A budget without room for
  // the growth refuses the request.
  template <class Next>
  void ReadSome(size_t bound, Next next) {
    if (!buffer_.GrowWhenFull(opts_.readChunk, bound)) {
      WriteLayerError(kUnavailable);
      return;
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
          self->phase_ == Phase::kIdle ? self->Begin() : self->ReadHeader();
        });
  }

  // Begin starts the next request on a kept-alive connection.
  void Begin() {
    loop_.MarkBusy(*this);
    readDeadline_ = Clock::now() + opts_.readTimeout;
    ReadHeader();
  }

  void ReadHeader() {
    Expect(Phase::kHeader, readDeadline_);
    if (const Step step = reader_.ReadHeader(); step != Step::kMore) {
      step == Step::kHeader ? OnHeader() : WriteLayerError(reader_.refusal());
      return;
    }
    ReadSome(reader_.bound(), [](Session& self, error_code ec) {
      // The peer closed or reset, or the read time-out passed: no answer.
      ec ? self.Close() : self.ReadHeader();
    });
  }

  void OnHeader() {
    // The handler's clock and the write time-out start here.
    request_.start = Clock::now();
    writeDeadline_ = request_.start + opts_.writeTimeout;
    const Step step = reader_.StartBody();
    if (step != Step::kMore) {
      step == Step::kRefused ? WriteLayerError(reader_.refusal()) : Dispatch();
      return;
    }
    if (reader_.expectsContinue()) {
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
    if (const Step step = reader_.ReadBody(); step != Step::kMore) {
      step == Step::kRefused ? WriteLayerError(reader_.refusal()) : Dispatch();
      return;
    }
    ReadSome(reader_.bound(), [](Session& self, error_code ec) {
      if (!ec) {
        self.ReadBody();
      } else if (self.reader_.ReadFailed(ec, self.timedOut_)) {
        self.Dispatch();
      } else {
        self.Close();
      }
    });
  }

  void Dispatch() {
    if (auto refusal =
            AdaptRequest(reader_.message(), request_, requestHeaders_);
        refusal.status != 0) {
      WriteLayerError(refusal);
      return;
    }
    request_.body = reader_.body();
    request_.bodyFailure = std::move(reader_.failed());
    keepAlive_ =
        reader_.message().keep_alive() && !request_.bodyFailure.has_value();
    writer_.Reset(request_.method == "HEAD");
    if (!CallHandler(handler_, writer_, request_)) {
      Close();
      return;
    }
    writer_.Serialize(keepAlive_, request_.version);
    Expect(Phase::kWrite, writeDeadline_);
    SendResponse(socket_, writer_, buffers_,
                 [self = shared_from_this()](bool sent) {
                   sent ? self->Finish() : self->Close();
                 });
  }

  void Finish() {
    reader_.Finish();
    buffers_.clear();
    if (!keepAlive_) {
      End();
      return;
    }
    readDeadline_ = Clock::now() + opts_.readTimeout;
    buffer_.size() > 0 ? ReadHeader() : WaitIdle();  // pipelined: begins now
  }

  // WaitIdle waits for the next request reading straight into the buffer,
  // so a busy connection costs no extra system call between requests; with
  // many connections on the loop, or after parkAfter, it parks instead.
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
        self.Begin();
      } else if (ec == net::error::operation_aborted && self.parking_ &&
                 self.socket_.is_open()) {
        self.Park();
      } else {
        self.Close();
      }
    });
  }

  // Park gives back an idle connection's buffers and waits holding nothing.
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
  void WriteLayerError(const Refusal& refusal) {
    LayerError(refusal.text, layerText_, refusal.extra);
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
  Phase phase_ = Phase::kHeader;
  bool timedOut_ = false;
  bool parking_ = false;  // the idle read is being cancelled to park
  bool parked_ = false;
  Clock::time_point idleSince_;
  Clock::time_point readDeadline_;
  Clock::time_point writeDeadline_;
  ReadBuffer buffer_;
  RequestReader reader_;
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

}  // namespace orvanta::http
