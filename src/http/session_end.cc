// The session's writing and its ways to end: the answer, the HTTP layer's
// refusal, the drain before the close, the close.

#include <chrono>
#include <string>

#include "http/session_machine.h"
#include "metrics/metrics.h"
#include "util/log.h"

namespace orvanta::http {

// WritePieces writes pieces_; while a write waits for the socket nothing
// is read, so a client that does not read cannot make the session buffer
// what it sends meanwhile.
int Session::WritePieces() {
  if (!HoldsOf(state_).writes) {
    return UV_EINVAL;  // a state that writes nothing
  }
  bufs_.clear();
  for (const auto& p : pieces_) {
    bufs_.push_back(
        uv_buf_init(const_cast<char*>(static_cast<const char*>(p.data())),
                    static_cast<unsigned>(p.size())));
  }
  const int rc = Write(bufs_);
  if (rc == kQueued) {
    StopReading();
  }
  return rc;
}

// SendAnswer writes the answer a gathered piece at a time (see Gather);
// true when it went out whole at once and the next request may be read.
bool Session::SendAnswer() {
  for (;;) {
    if (pieces_.empty()) {
      if (auto ok = writer_.Gather(pieces_); !ok) {
        writer_.Failed(ok.error());
        End();
        return false;
      }
      if (pieces_.empty()) {
        return Answered();
      }
    }
    const int rc = WritePieces();
    if (rc == kQueued) {
      return false;  // OnWritten goes on
    }
    if (rc < 0) {
      writer_.Failed(Error{ErrorText(rc)});
      End();
      return false;
    }
    pieces_.clear();
  }
}

void Session::OnWritten(int status) {
  if (status < 0) {
    if (state_ == State::kWriting) {
      writer_.Failed(Error{ErrorText(status)});
    }
    End();
    return;
  }
  switch (state_) {
    case State::kContinue:
      if (!ended_ && !StartReading()) {
        End();
        return;
      }
      if (EnterBody()) {
        Advance();
      }
      return;
    case State::kWriting:
      pieces_.clear();
      if (SendAnswer()) {
        Advance();
      }
      return;
    case State::kRefusing:
      if (!refusalSent_) {
        SendRefusal();  // the write it waited for is out
        return;
      }
      Linger();
      return;
    default:
      return;
  }
}

// Refuse answers a request the HTTP layer refuses, in plain text, then
// ends the connection through the drain. The request's room goes back
// before the answer is written, and the answer has a write time-out of its
// own. A write still queued (the 100 Continue) goes first; the refusal
// follows when it is out (OnWritten).
void Session::Refuse(Refusal refusal) {
  // Only a request being read, or about to be, is refused once.
  if (state_ == State::kWriting || state_ == State::kVerifying ||
      state_ == State::kRefusing || state_ == State::kLingering ||
      state_ == State::kClosed) {
    return;
  }
  metrics::CountRefusal(refusal.status);
  if (refusal.status == kUnavailable.status) {
    metrics::CountBudgetRefusal();  // the budget was spent, or the memory
  }
  // Its duration: from the header's end when the header was read whole,
  // else from where the request's read time-out runs (the accept, or the
  // first byte of a later request), to the millisecond.
  if (writeDeadline_ != 0) {
    metrics::ObserveDuration(metrics::Route::kRefused,
                             std::chrono::steady_clock::now() - request_.start);
  } else {
    const uint64_t since = readDeadline_ - opts_.readTimeout.count();
    const uint64_t now = loop().nowMs();
    metrics::ObserveDuration(
        metrics::Route::kRefused,
        std::chrono::milliseconds(now > since ? now - since : 0));
  }
  refusal_ = refusal;
  refusalSent_ = false;
  StopReading();
  writeDeadline_ = loop().nowMs() + opts_.writeTimeout.count();
  Enter(State::kRefusing);
  if (!writing()) {
    SendRefusal();
  }
}

void Session::SendRefusal() {
  refusalSent_ = true;
  LayerError(refusal_.text, layerText_, refusal_.extra);
  pieces_.assign({boost::asio::buffer(layerText_)});
  const int rc = WritePieces();
  if (rc == kDone) {
    Linger();
  } else if (rc < 0) {
    End();
  }
}

// Linger follows the last answer, written whole: it stops sending, so the
// client reads the answer to its end, and reads and drops what the client
// still sends, for at most the linger time-out and bytes, before the close.
// Closing with unread bytes would send a reset, which can destroy the
// answer before the client reads it (RFC 9112 section 9.6).
void Session::Linger() {
  lingerSince_ = loop().nowMs();
  Enter(State::kLingering);
  // The answer is out whole, so nothing is queued to write.
  if (Shutdown() < 0 || ended_) {
    End();  // the client has sent all it will: nothing can meet the close
    return;
  }
  if (!StartReading()) {
    End();
  }
}

// DropDeferral tells what holds a deferred answer that it will not be sent.
void Session::DropDeferral() {
  finishHooks_.clear();
  if (Holder* holder = holder_; holder != nullptr) {
    holder_ = nullptr;
    holder->Drop();
  }
}

void Session::End() {
  if (state_ == State::kClosed) {
    return;
  }
  DropDeferral();
  Enter(State::kClosed);
  Close();
}

// OnFault ends the connection whose event threw; a failed allocation while
// a request is read refuses it (503) instead, when that can be written.
void Session::OnFault(const char* what, bool badAlloc) noexcept {
  try {
    Log("http: panic serving " + request_.peer + ": " + what);
    if (badAlloc && HoldsOf(state_).tracked) {
      Refuse(kUnavailable);
      return;
    }
  } catch (...) {
  }
  End();
}

}  // namespace orvanta::http
