// The request's way through the session: header, body, handler, answer,
// then the next request.

#include <algorithm>
#include <chrono>
#include <string>

#include "http/request_adapter.h"
#include "http/session_machine.h"

namespace orvanta::http {

namespace {

// Pipelined requests served one after another in one turn; the next waits
// for the next turn, so one connection cannot hold its loop.
constexpr int kMaxInlineRequests = 16;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
using Step = RequestReader::Step;

}  // namespace

// Advance serves what the buffer holds, one request after another, until
// it needs more bytes or an answer waits for the socket.
void Session::Advance() {
  inlineRequests_ = 0;
  for (;;) {
    bool more = false;
    switch (state_) {
      case State::kHeader:
        more = ReadHeader();
        break;
      case State::kBody:
        more = ReadBody();
        break;
      default:
        return;
    }
    if (!more) {
      break;
    }
  }
  // The client's end came before what the buffer holds of a request could
  // be completed: the rest never comes.
  if (ended_ && !closing() &&
      (state_ == State::kHeader || state_ == State::kBody)) {
    OnEnd(UV_EOF);
  }
}

bool Session::ReadHeader() {
  const Step step = reader_.ReadHeader();
  if (step == Step::kMore) {
    return false;
  }
  if (step == Step::kRefused) {
    Refuse(reader_.refusal());
    return false;
  }
  return HeaderDone();
}

bool Session::HeaderDone() {
  // The handler's clock and the write time-out start here.
  request_.start = std::chrono::steady_clock::now();
  writeDeadline_ = loop().nowMs() + opts_.writeTimeout.count();
  const Step step = reader_.StartBody();
  if (step == Step::kRefused) {
    Refuse(reader_.refusal());
    return false;
  }
  if (step == Step::kBody) {
    return Dispatch();
  }
  // What the whole request will hold is known now: only a small one may
  // grow into the budget's reserve.
  buffer_.Declare(reader_.need());
  if (!reader_.expectsContinue()) {
    return EnterBody();
  }
  if (!RoomForInvitedBody()) {
    Refuse(kUnavailable);  // before the client sends it
    return false;
  }
  Enter(State::kContinue);
  layerText_.assign(kContinue);
  pieces_.assign({boost::asio::buffer(layerText_)});
  const int rc = WritePieces();
  if (rc == kQueued) {
    return false;  // OnWritten goes on
  }
  if (rc < 0) {
    End();
    return false;
  }
  return EnterBody();
}

// RoomForInvitedBody takes, before a 100 Continue invites a body, the
// room the body will hold: the whole of one announced by length, which
// the reclaimer may take back from a client that then sends slowly. A
// chunked body's size is not known: it is invited while the budget is
// not spent. False when there is no room: the client is not invited.
bool Session::RoomForInvitedBody() {
  if (!reader_.need().headerDone) {
    return !budget_.spent();
  }
  return buffer_.Reserve(std::max(reader_.bound(), buffer_.size()));
}

bool Session::EnterBody() {
  Enter(State::kBody);
  return ReadBody();
}

bool Session::ReadBody() {
  const Step step = reader_.ReadBody();
  if (step == Step::kMore) {
    return false;
  }
  if (step == Step::kRefused) {
    Refuse(reader_.refusal());
    return false;
  }
  return Dispatch();
}

// Dispatch hands the complete request to the handler and writes its answer;
// true when the next request may be read at once.
bool Session::Dispatch() {
  if (auto refusal = AdaptRequest(reader_.message(), request_, requestHeaders_);
      refusal.status != 0) {
    Refuse(refusal);
    return false;
  }
  request_.body = reader_.body();
  request_.bodyFailure = std::move(reader_.failed());
  keepAlive_ =
      reader_.message().keep_alive() && !request_.bodyFailure.has_value();
  writer_.Reset(request_.method == "HEAD");
  if (!CallHandler(handler_, writer_, request_)) {
    End();
    return false;
  }
  if (holder_ != nullptr) {
    // The handler's answer comes later (Finish); only the write time-out
    // runs meanwhile.
    Enter(State::kVerifying);
    return false;
  }
  return Respond();
}

// Respond writes the handler's answer; true when the next request may be
// read at once.
bool Session::Respond() {
  writer_.Serialize(keepAlive_, request_.version);
  Enter(State::kWriting);
  pieces_.clear();
  return SendAnswer();
}

void Session::OnFinish(FinishHook hook) {
  finishHooks_.push_back(std::move(hook));
}

// Finish follows the deferred answer's verdict: the answer is written, the
// layers' hooks see it, and it is sent; then the next request.
void Session::Finish(const Answer& answer) {
  if (state_ != State::kVerifying || holder_ == nullptr) {
    return;  // not waiting: nothing to finish
  }
  holder_ = nullptr;
  Guarded([&] {
    answer(writer_);
    for (const FinishHook& hook : finishHooks_) {
      hook(request_, writer_.status());
    }
    finishHooks_.clear();
    if (Respond()) {
      Advance();
    }
  });
}

// Answered follows an answer written whole: the next request, idle, or the
// drain before the close.
bool Session::Answered() {
  reader_.Finish();
  pieces_.clear();
  if (!keepAlive_) {
    Linger();
    return false;
  }
  NoDelay();  // its next answers may follow before an ACK
  if (!ended_ && !StartReading()) {
    End();
    return false;
  }
  if (buffer_.size() == 0) {
    if (ended_) {
      End();  // the client sends no more and has every answer
      return false;
    }
    Idle();
    return false;
  }
  Begin();
  // A pipelined request is there. Past kMaxInlineRequests in one turn, the
  // rest waits for the next turn.
  if (++inlineRequests_ < kMaxInlineRequests) {
    return true;
  }
  StopReading();
  loop().Defer([this] {
    Guarded([this] { Resume(); });
    Unpin();
  });
  Pin();  // once the deferred work is there to unpin it
  return false;
}

// Resume goes on with pipelined requests in a later turn.
void Session::Resume() {
  if (closing()) {
    return;
  }
  if (!ended_ && !StartReading()) {
    End();
    return;
  }
  Advance();
}

}  // namespace orvanta::http
