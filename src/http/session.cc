#include "http/session.h"

#include <boost/asio/error.hpp>
#include <memory>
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
// Pipelined requests served one after another on the same stack; the next
// one is deferred, so that the stack unwinds.
constexpr int kMaxInlineRequests = 16;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
using Step = RequestReader::Step;

// Session is one connection's state machine: header, body, handler, write,
// then idle (parked after a while) until the next request, or linger.
class Session : public std::enable_shared_from_this<Session>, public Expiring {
 public:
  Session(EventLoop& loop, std::unique_ptr<Socket> socket, std::string peer,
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
    readDeadline_ = loop_.now() + opts_.readTimeout;
    Expect(Phase::kHeader, readDeadline_);
    // The first byte comes before a buffer is taken: waiting costs no system
    // call, and a client that connects and says nothing holds no buffer.
    WaitReadable();
  }

  // Shed is called only while the connection is marked idle: no request.
  void Shed() override { Close(); }

  // Expire ends the connection whose read, write or idle time-out has
  // passed. An idle connection is first parked: its read is cancelled so
  // that its buffer can be given back. A handler still reading its body is
  // told why it stopped, and answers within the write time-out.
  void Expire() override {
    if (phase_ == Phase::kIdle && !parked_) {
      parking_ = true;
      deadline = idleSince_ + opts_.idleTimeout;
      socket_->Cancel();
      return;
    }
    deadline = Clock::time_point::max();
    timedOut_ = phase_ == Phase::kBody;
    timedOut_ ? socket_->Cancel() : Close();
  }

 private:
  enum class Phase { kHeader, kBody, kWrite, kIdle };

  void Expect(Phase phase, Clock::time_point until) {
    phase_ = phase;
    deadline = until;
  }

  using Next = void (*)(Session&, error_code);

  // ReadSome reads what the socket has into buffer_ (grown, as far as
  // `bound`, only when full), then calls `next`: at once when bytes are
  // there, else once the socket has some. A budget without room for the
  // growth refuses the request.
  void ReadSome(size_t bound, Next next) {
    if (!buffer_.GrowWhenFull(opts_.readChunk, bound)) {
      WriteLayerError(kUnavailable);
      return;
    }
    if (socket_->readable()) {
      const auto room = buffer_.prepare(buffer_.capacity() - buffer_.size());
      if (room.size() == 0) {
        next(*this, {});
        return;
      }
      error_code ec;
      const size_t n =
          socket_->ReadSome(static_cast<char*>(room.data()), room.size(), ec);
      if (ec != net::error::would_block) {
        buffer_.commit(n);
        next(*this, ec);
        return;
      }
    }
    waitBound_ = bound;
    waitNext_ = next;
    socket_->WhenReadable([self = shared_from_this()](error_code ec) {
      if (ec) {
        self->waitNext_(*self, ec);
        return;
      }
      self->ReadSome(self->waitBound_, self->waitNext_);
    });
  }

  // WaitReadable waits, holding no buffer, for the first byte of a request.
  void WaitReadable() {
    socket_->WhenReadable([self = shared_from_this()](error_code ec) {
      if (ec || !self->socket_->is_open()) {
        self->Close();
        return;
      }
      self->phase_ == Phase::kIdle ? self->Begin() : self->ReadHeader();
    });
  }

  // Begin starts the next request on a kept-alive connection.
  void Begin() {
    loop_.MarkBusy(*this);
    readDeadline_ = loop_.now() + opts_.readTimeout;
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
      buffers_.assign({net::buffer(kContinue.data(), kContinue.size())});
      SendBytes(*socket_, buffers_, [self = shared_from_this()](error_code ec) {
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
    closeAsked_ = !reader_.message().keep_alive();
    writer_.Reset(request_.method == "HEAD");
    if (!CallHandler(handler_, writer_, request_)) {
      Close();
      return;
    }
    writer_.Serialize(keepAlive_, request_.version);
    Expect(Phase::kWrite, writeDeadline_);
    SendResponse(*socket_, writer_, buffers_,
                 [self = shared_from_this()](bool sent) {
                   sent ? self->Finish() : self->Close();
                 });
  }

  void Finish() {
    reader_.Finish();
    buffers_.clear();
    if (!keepAlive_) {
      // The client said this was its last request and sent nothing after
      // it that is still unread: nothing can meet a closed socket and turn
      // the close into a reset, so it closes at once. Otherwise it lingers.
      closeAsked_ && !request_.bodyFailure.has_value() && buffer_.size() == 0 &&
              !socket_->readable()
          ? Close()
          : End();
      return;
    }
    socket_->NoDelay();  // its next answers may follow before an ACK
    const auto now = loop_.now();
    readDeadline_ = now + opts_.readTimeout;
    if (buffer_.size() == 0) {
      inlineRequests_ = 0;
      WaitIdle(now);
      return;
    }
    // A pipelined request begins now. Its answer may be written at once and
    // lead straight to the next one on the same stack, so every
    // kMaxInlineRequests-th one is deferred to unwind it.
    if (++inlineRequests_ < kMaxInlineRequests) {
      ReadHeader();
      return;
    }
    inlineRequests_ = 0;
    Expect(Phase::kHeader, readDeadline_);
    loop_.Defer([self = shared_from_this()] {
      if (self->socket_ && self->socket_->is_open()) {
        self->ReadHeader();
      }
    });
  }

  // WaitIdle waits for the next request reading straight into the buffer,
  // so a busy connection costs no extra system call between requests; with
  // many connections on the loop, or after parkAfter, it parks instead.
  void WaitIdle(Clock::time_point now) {
    loop_.MarkIdle(*this);
    idleSince_ = now;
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
                 self.socket_->is_open()) {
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
    buffers_.assign({net::buffer(layerText_)});
    SendBytes(*socket_, buffers_, [self = shared_from_this()](error_code ec) {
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
    if (socket_) {
      socket_->Close();
    }
  }

  EventLoop& loop_;
  std::unique_ptr<Socket> socket_;  // moves to Linger at the end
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
  bool closeAsked_ = false;  // the request asked to close after it
  int inlineRequests_ = 0;   // pipelined requests begun on one stack
  size_t waitBound_ = 0;     // the read that waits for the socket
  Next waitNext_ = nullptr;
  std::vector<net::const_buffer> buffers_;
  std::string layerText_;
};

}  // namespace

void StartSession(EventLoop& loop, UniqueFd fd, std::string peer,
                  const RequestHandler& handler,
                  const SessionOptions& options) {
  auto socket = std::make_unique<Socket>(loop, std::move(fd));
  if (!socket->is_open()) {
    return;
  }
  std::make_shared<Session>(loop, std::move(socket), std::move(peer), handler,
                            options)
      ->Start();
}

}  // namespace orvanta::http
