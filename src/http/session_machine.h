#ifndef ORVANTA_HTTP_SESSION_MACHINE_H_
#define ORVANTA_HTTP_SESSION_MACHINE_H_

// One connection's state machine; StartSession (session.h) is its entry.

#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "http/connection.h"
#include "http/http.h"
#include "http/loop_context.h"
#include "http/read_buffer.h"
#include "http/reclaim.h"
#include "http/refusal.h"
#include "http/request_budget.h"
#include "http/request_reader.h"
#include "http/response.h"
#include "http/session_options.h"
#include "http/shed_list.h"

namespace orvanta::http {

// The states of a connection (Session, below).
enum class SessionState {
  kSilent,     // accepted, waiting for its first byte
  kHeader,     // reading a request header
  kBody,       // reading its body
  kContinue,   // writing the interim 100 Continue
  kWriting,    // writing the handler's answer
  kVerifying,  // read and decoded, its answer deferred by the handler (the
               // verify waits for the loop's batch) until Finish
  kRefusing,   // writing the HTTP layer's refusal
  kIdle,       // kept alive between requests, holding its read buffer
  kParked,     // kept alive, holding no buffer
  kLingering,  // sending stopped, draining what the client still sends
  kClosed,     // its handles are closing (and before Start)
};
// The one time-out armed at a time; kNone arms nothing.
enum class SessionTimeout {
  kNone,
  kHeader,
  kBody,
  kWrite,
  kPark,
  kIdle,
  kLinger
};

// What a state keeps of a buffer: nothing, what a kept-alive connection
// keeps between requests, or all a request needs.
enum class Holding : uint8_t { kNone, kKept, kAll };
// Its kind in the shed list, which holds the connections without a request.
enum class Listed : uint8_t { kNo, kSilent, kIdle };

// StateHolds is what a session holds in one state. Session::Enter applies
// a row: it arms the time-out, lists and tracks the session or not, and
// gives back what the state it leaves held and this one does not.
struct StateHolds {
  SessionTimeout timeout;  // armed on entry, at its deadline (DeadlineOf)
  Listed shed;             // in the shed list: it holds no request
  bool tracked;            // the reclaimer may cut it: it reads a request
  Holding read;            // the read buffer; kKept: its own small block,
                           // and a pooled one up to keptChunk while the
                           // budget is not spent
  bool request;            // the request reader's state, its chunked body
  Holding answer;          // the writer and request header map; kKept: their
                           // room for the next answer; kAll: an answer, its
                           // files open
  bool writes;             // a write may be in flight
};

// One row a state, in the order of SessionState (T, L, H: the column types,
// named short so that a row reads on one line).
namespace holds {
using T = SessionTimeout;
using L = Listed;
using H = Holding;
inline constexpr StateHolds kStateHolds[] = {
    // clang-format off
    //               time-out         shed             tracked read         request answer        writes
    /* kSilent    */ {T::kHeader,      L::kSilent,      false,  H::kAll,     false,  H::kNone,     false},
    /* kHeader    */ {T::kHeader,      L::kNo,          true,   H::kAll,     true,   H::kKept,     false},
    /* kBody      */ {T::kBody,        L::kNo,          true,   H::kAll,     true,   H::kKept,     false},
    /* kContinue  */ {T::kWrite,       L::kNo,          true,   H::kAll,     true,   H::kKept,     true},
    /* kWriting   */ {T::kWrite,       L::kNo,          false,  H::kAll,     true,   H::kAll,      true},
    /* kVerifying */ {T::kWrite,       L::kNo,          false,  H::kAll,     true,   H::kKept,     false},
    /* kRefusing  */ {T::kWrite,       L::kNo,          false,  H::kNone,    false,  H::kNone,     true},
    /* kIdle      */ {T::kPark,        L::kIdle,        false,  H::kKept,    false,  H::kKept,     false},
    /* kParked    */ {T::kIdle,        L::kIdle,        false,  H::kNone,    false,  H::kNone,     false},
    /* kLingering */ {T::kLinger,      L::kNo,          false,  H::kNone,    false,  H::kNone,     false},
    /* kClosed    */ {T::kNone,        L::kNo,          false,  H::kNone,    false,  H::kNone,     false},
    // clang-format on
};
}  // namespace holds
using holds::kStateHolds;
static_assert(std::size(kStateHolds) ==
              static_cast<size_t>(SessionState::kClosed) + 1);

constexpr const StateHolds& HoldsOf(SessionState s) {
  return kStateHolds[static_cast<size_t>(s)];
}

// Session serves one connection. Every state it can be in is named in
// SessionState, and what each state holds is its row of kStateHolds, which
// Enter applies; each event of the connection is one function that moves
// it on.
//
//   kSilent ─► kHeader ─► kBody ─► kWriting ─► kIdle ─► kParked
//                │  ▲       │  ▲ │    ▲ │          │        │
//                │  └───────┼──┼─┼────┼─┴─(next)───┴────────┘
//                │       kContinue │  │ └─(close)─► kLingering ─► closed
//                │                 └► kVerifying (deferred, until Finish)
//                └─(refused)─► kRefusing ─────────► kLingering
class Session final : public Connection,
                      public LoopContext::Member,
                      public ShedList::Entry,
                      public Reclaimable,
                      public Deferral {
 public:
  using State = SessionState;
  using Timeout = SessionTimeout;

  // `peer` is "address:port" ("[address]:port" for IPv6); its address
  // tells the shed list whose connection it is.
  Session(LoopContext& context, std::string peer, const RequestHandler& handler,
          const SessionOptions& options);
  ~Session() override;

  // Start begins the first request; the first byte comes before a buffer
  // is taken.
  void Start();

  // Abort closes the connection at once (the context's teardown); Shed
  // closes it while it holds no request (descriptor pressure).
  void Abort() noexcept override { End(); }
  void Shed() override;
  // A connection that only looks silent or idle, its request's first bytes
  // waiting for the loop to read them, is not shed.
  bool HasPendingBytes() const override { return Unread() > 0; }

  // Reclaimable: the room the request holds, and the answer (408, close)
  // that gives it back when its client sends too slowly.
  size_t heldBytes() const override { return reader_.heldBytes(); }
  void Reclaim() override;
  // At the descriptor limit, a header too slow to keep is closed plainly.
  bool readingHeader() const override { return state_ == State::kHeader; }
  void Drop() override { Shed(); }

 private:
  // Events of the connection (Connection).
  uv_buf_t OnRoom() override;
  void OnBytes(size_t n) override;
  void OnEnd(int status) override;
  void OnWritten(int status) override;
  void OnTimer() override;
  void OnFault(const char* what, bool badAlloc) noexcept override;

  // The deferred answer (Deferral): the handler holds it while the session
  // waits in kVerifying; Finish sends it.
  void Hold(Holder& holder) override { holder_ = &holder; }
  bool waiting() const override { return holder_ != nullptr; }
  void OnFinish(FinishHook hook) override;
  void Finish(const Answer& answer) override;

  // Entering a state (session.cc): what its row holds, and its time-out.
  void Enter(State to);
  uint64_t DeadlineOf(Timeout which) const;
  void Arm(Timeout which, uint64_t atMs);
  void StartTimer();

  // The request's way (session_request.cc); the waiting between requests
  // (session.cc).
  void Begin();
  void Advance();
  bool ReadHeader();
  bool HeaderDone();
  bool RoomForInvitedBody();
  bool EnterBody();
  bool ReadBody();
  bool Dispatch();
  bool Respond();
  bool Answered();
  void Resume();
  void Idle();
  void Park();

  // Writing and ending (session_end.cc).
  bool SendAnswer();
  int WritePieces();
  void Refuse(Refusal refusal);
  void SendRefusal();
  void Linger();
  void DropDeferral();
  void End();

  LoopContext& context_;
  const RequestHandler& handler_;
  const SessionOptions opts_;
  RequestBudget& budget_;
  State state_ = State::kClosed;  // holds nothing until Start
  Timeout timeout_ = Timeout::kNone;
  uint64_t deadline_ = 0;       // timeout_'s, in the loop's ms
  uint64_t firesAt_ = 0;        // when the timer fires; 0 while it is not armed
  uint64_t readDeadline_ = 0;   // the request's, in the loop's ms
  uint64_t writeDeadline_ = 0;  // 0 until the request's header is complete
  uint64_t idleSince_ = 0;
  uint64_t lingerSince_ = 0;
  bool ended_ = false;  // the peer's end of the stream has been read
  bool keepAlive_ = false;
  bool refusalSent_ = false;  // kRefusing: refusal_ is written, or queued
  Refusal refusal_;
  int inlineRequests_ = 0;  // requests served in this turn's Advance
  size_t drained_ = 0;      // bytes dropped while lingering
  ReadBuffer buffer_;
  RequestReader reader_;
  Request request_;
  HeaderMap requestHeaders_;
  BufferedResponse writer_;
  Holder* holder_ = nullptr;  // what holds the deferred answer, if any
  std::vector<FinishHook> finishHooks_;
  std::vector<boost::asio::const_buffer> pieces_;
  std::vector<uv_buf_t> bufs_;
  std::string layerText_;
};

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_SESSION_MACHINE_H_
