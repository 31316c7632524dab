#include "http/session.h"

#include <string>

#include "http/session_machine.h"
#include "metrics/metrics.h"

namespace orvanta::http {

namespace {

// PeerAddress is the address of a peer named "1.2.3.4:5678" or
// "[::1]:5678", without the port.
std::string_view PeerAddress(std::string_view peer) {
  if (peer.starts_with('[')) {
    return peer.substr(1, peer.find(']') - 1);
  }
  return peer.substr(0, peer.rfind(':'));
}

}  // namespace

Session::Session(LoopContext& context, std::string peer,
                 const RequestHandler& handler, const SessionOptions& options)
    : Connection(context.loop()),
      context_(context),
      handler_(handler),
      opts_(options),
      budget_(options.budget != nullptr ? *options.budget
                                        : RequestBudget::Process()),
      reader_(buffer_, context.pool(), budget_, opts_) {
  request_.peer = std::move(peer);
  request_.context = &context_;
  buffer_.Attach(&context_.pool(), &budget_, opts_.readChunk);
  writer_.AllowDefer(this);
  context_.Join(*this);
  context_.shed().Join(*this, PeerAddress(request_.peer));
  metrics::CountConnectionOpened();
}

Session::~Session() {
  DropDeferral();
  metrics::CountConnectionClosed();
  context_.reclaimer().Untrack(*this);
  context_.shed().Leave(*this);
  context_.Leave(*this);
}

void Session::Start() {
  readDeadline_ = loop().nowMs() + opts_.readTimeout.count();
  Arm(Timeout::kHeader, readDeadline_);
  // A connection that has not spoken yet holds no request.
  context_.shed().Mark(*this, ShedList::Kind::kSilent, context_.now());
  if (!StartReading()) {
    End();
  }
}

// Arm names the time-out that runs now and its deadline. The timer is
// moved only when the deadline comes sooner than it fires: a deadline that
// moved later is found when it fires early, and it is armed again then.
// Most moves are later (header, answer, idle of one request after
// another), so a busy connection re-arms about once a park time, not
// several times a request.
void Session::Arm(Timeout which, uint64_t atMs) {
  timeout_ = which;
  deadline_ = atMs;
  if (firesAt_ != 0 && firesAt_ <= atMs) {
    return;
  }
  StartTimer();
}

void Session::StartTimer() {
  const uint64_t now = loop().nowMs();
  firesAt_ = deadline_ > now ? deadline_ : now;
  ArmTimer(firesAt_ - now);
}

// OnRoom hands out the read buffer's free room, growing a full buffer as
// far as what is read now may need; a lingering connection reads into the
// loop's scratch. A buffer the budget cannot grow refuses the request.
uv_buf_t Session::OnRoom() {
  if (state_ == State::kVerifying) {
    // Nothing is read while the answer waits: no room stops the reading
    // (OnEnd), and the answer starts it again.
    return uv_buf_init(nullptr, 0);
  }
  if (state_ == State::kLingering) {
    const auto s = context_.scratch();
    return uv_buf_init(s.data(), static_cast<unsigned>(s.size()));
  }
  const bool between = state_ == State::kIdle || state_ == State::kParked;
  const size_t bound = between ? opts_.readChunk : reader_.bound();
  if (!buffer_.GrowWhenFull(opts_.readChunk, bound)) {
    roomRefused_ = true;
    return uv_buf_init(nullptr, 0);
  }
  const auto room = buffer_.prepare(buffer_.capacity() - buffer_.size());
  return uv_buf_init(static_cast<char*>(room.data()),
                     static_cast<unsigned>(room.size()));
}

void Session::OnBytes(size_t n) {
  switch (state_) {
    case State::kLingering:
      drained_ += n;
      if (drained_ > opts_.lingerBytes) {
        End();  // past the bound: the unread rest resets the connection
      }
      return;
    case State::kIdle:
    case State::kParked:
      Begin();
      [[fallthrough]];
    case State::kHeader:
      if (!begun_) {
        FirstByte();
      }
      [[fallthrough]];
    default:
      rate.Add(n, context_.now());
      buffer_.commit(n);
      Advance();
      return;
  }
}

void Session::OnEnd(int status) {
  if (state_ == State::kVerifying) {
    // Reading stopped on the room refused while the answer waits (OnRoom);
    // what the client sent meanwhile is read once it is out.
    ended_ = ended_ || status != UV_ENOBUFS;
    return;
  }
  if (status == UV_ENOBUFS) {
    // No room for the read: the budget refused (see OnRoom).
    Refuse(kUnavailable);
    return;
  }
  ended_ = true;
  switch (state_) {
    case State::kBody:
      if (reader_.ReadFailed(status, false)) {
        (void)Dispatch();
        return;
      }
      End();
      return;
    case State::kContinue:
    case State::kWriting:
    case State::kRefusing:
      return;  // the answer goes on; the end is seen once it is out
    default:
      // No request under way, or its header cut short: no answer.
      End();
      return;
  }
}

void Session::OnTimer() {
  firesAt_ = 0;
  if (deadline_ > loop().nowMs()) {
    StartTimer();  // the deadline moved later since the timer was armed
    return;
  }
  switch (timeout_) {
    case Timeout::kPark:
      Park();
      return;
    case Timeout::kBody:
      // The handler learns why its body stopped and answers within the
      // write time-out.
      timedOut_ = true;
      StopReading();
      if (reader_.ReadFailed(UV_ETIMEDOUT, true)) {
        (void)Dispatch();
        return;
      }
      End();
      return;
    case Timeout::kHeader:
    case Timeout::kWrite:
    case Timeout::kIdle:
    case Timeout::kLinger:
      End();
      return;
  }
}

// Begin starts the next request on a kept-alive connection.
void Session::Begin() {
  begun_ = false;
  readDeadline_ = loop().nowMs() + opts_.readTimeout.count();
  writeDeadline_ = 0;
  state_ = State::kHeader;
  Arm(Timeout::kHeader, readDeadline_);
}

// FirstByte follows the first byte of a request: it holds one now, and
// what it will hold is not known yet. It is tracked for reclaiming.
void Session::FirstByte() {
  begun_ = true;
  context_.shed().Unmark(*this);
  buffer_.Declare({});
  context_.reclaimer().Track(*this, context_.now());
}

// Reclaim answers a request whose client sends too slowly while the budget
// is spent (408, close) and so gives its room back.
void Session::Reclaim() {
  metrics::CountReclaimed();
  Guarded([this] { Refuse(kReclaimed); });
}

void Session::Shed() {
  metrics::CountShed();
  End();
}

// Idle waits for the next request holding the read buffer (so a busy
// connection costs nothing extra between requests); after parkAfter, or at
// once when the loop holds many connections, it parks.
void Session::Idle() {
  state_ = State::kIdle;
  idleSince_ = loop().nowMs();
  context_.shed().Mark(*this, ShedList::Kind::kIdle, context_.now());
  if (context_.connections() > opts_.busyConnections) {
    Park();
    return;
  }
  buffer_.Shrink(opts_.keptChunk);  // a buffer grown for a large body
  Arm(Timeout::kPark, idleSince_ + opts_.parkAfter.count());
}

// Park gives back an idle connection's buffers; it waits holding nothing,
// and the first byte of its next request takes a buffer again.
void Session::Park() {
  state_ = State::kParked;
  Arm(Timeout::kIdle, idleSince_ + opts_.idleTimeout.count());
  buffer_.Release();
  writer_.Release();
  requestHeaders_ = HeaderMap();
}

bool StartSession(LoopContext& context, UniqueFd fd, std::string peer,
                  const RequestHandler& handler,
                  const SessionOptions& options) {
  auto* session = new Session(context, std::move(peer), handler, options);
  if (session->Open(std::move(fd)) < 0) {
    session->Close();
    return false;
  }
  session->Start();
  return true;
}

}  // namespace orvanta::http
