#include "http/session.h"

#include <cstdint>
#include <exception>
#include <iterator>
#include <string>

#include "http/session_machine.h"
#include "metrics/metrics.h"
#include "util/log.h"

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

// Enter moves the session into `to` and makes it hold what the row of `to`
// says: its time-out armed, listed or not, tracked or not, and what the
// state it leaves held beyond that given back. What a row needs besides
// (the deadlines, the request's need) the transition sets before it
// enters. No system call; it allocates only to move a kept read buffer
// back into its own small block.
void Session::Enter(State to) {
  const StateHolds& was = HoldsOf(state_);
  const StateHolds& row = HoldsOf(to);
  state_ = to;
  if (row.timeout != Timeout::kNone) {
    Arm(row.timeout, DeadlineOf(row.timeout));
  }
  if (row.shed != was.shed) {
    if (row.shed == Listed::kNo) {
      context_.shed().Unmark(*this);
    } else if (row.shed == Listed::kSilent) {
      // Its grace runs from now on a fresh clock: a long turn cannot
      // shorten it.
      context_.shed().Mark(*this, ShedList::Kind::kSilent,
                           ShedList::Clock::now());
    } else {
      context_.shed().Mark(*this, ShedList::Kind::kIdle, context_.now());
    }
  }
  if (row.tracked != was.tracked) {
    if (row.tracked) {
      context_.reclaimer().Track(*this, context_.now());
    } else {
      context_.reclaimer().Untrack(*this);
    }
  }
  if (row.read < was.read) {
    if (row.read == Holding::kKept) {
      // A pooled block is room of the budget that no request holds: kept,
      // up to keptChunk, only while others are not short of it, and only
      // until the connection parks.
      buffer_.Shrink(budget_.spent() ? 0 : opts_.keptChunk);
    } else {
      buffer_.Release();
    }
  }
  if (was.request && !row.request) {
    reader_.Drop();
  }
  if (row.answer < was.answer) {
    if (row.answer == Holding::kKept) {
      writer_.Reset(false);  // the answer is out: its files are closed
    } else {
      writer_.Release();
      requestHeaders_ = HeaderMap();
    }
  }
}

// DeadlineOf is when the time-out `which` passes, in the loop's ms.
uint64_t Session::DeadlineOf(Timeout which) const {
  switch (which) {
    case Timeout::kHeader:
    case Timeout::kBody:
      return readDeadline_;
    case Timeout::kWrite:
      return writeDeadline_;
    case Timeout::kPark:
      return idleSince_ + opts_.parkAfter.count();
    case Timeout::kIdle:
      return idleSince_ + opts_.idleTimeout.count();
    case Timeout::kLinger:
      return lingerSince_ + opts_.lingerTimeout.count();
    case Timeout::kNone:
      break;
  }
  return 0;
}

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
  Enter(State::kSilent);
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
    case State::kSilent:
      Enter(State::kHeader);  // its read time-out runs from the accept
      break;
    case State::kIdle:
    case State::kParked:
      Begin();
      break;
    default:
      break;
  }
  rate.Add(n, context_.now());
  buffer_.commit(n);
  Advance();
}

void Session::OnEnd(int status) {
  if (state_ == State::kVerifying) {
    // Reading stopped on the room refused while the answer waits (OnRoom);
    // what the client sent meanwhile is read once it is out.
    ended_ = ended_ || status != UV_ENOBUFS;
    return;
  }
  if (status == UV_ENOBUFS) {
    // No room for the read: the budget or the memory refused (see OnRoom).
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
    case Timeout::kNone:
      End();
      return;
  }
}

// Begin starts the next request on a kept-alive connection, at its first
// byte or pipelined behind the last: what it will hold is not known yet.
void Session::Begin() {
  readDeadline_ = loop().nowMs() + opts_.readTimeout.count();
  writeDeadline_ = 0;
  buffer_.Declare({});
  Enter(State::kHeader);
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
  idleSince_ = loop().nowMs();
  Enter(context_.connections() > opts_.busyConnections ? State::kParked
                                                       : State::kIdle);
}

// Park gives back an idle connection's buffers; it waits holding nothing,
// and the first byte of its next request takes a buffer again.
void Session::Park() { Enter(State::kParked); }

bool StartSession(LoopContext& context, UniqueFd fd, std::string peer,
                  const RequestHandler& handler,
                  const SessionOptions& options) {
  Session* session = nullptr;
  try {
    session = new Session(context, std::move(peer), handler, options);
  } catch (const std::exception& e) {
    Log(std::string("http: cannot serve a connection: ") + e.what());
    return false;  // the socket closes as `fd` goes
  }
  if (session->Open(std::move(fd)) < 0) {
    session->Close();
    return false;
  }
  session->Start();
  return true;
}

}  // namespace orvanta::http
