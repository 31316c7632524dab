#ifndef ORVANTA_HTTP_SESSION_MACHINE_H_
#define ORVANTA_HTTP_SESSION_MACHINE_H_

// One connection's state machine; StartSession (session.h) is its entry.

#include <boost/asio/buffer.hpp>
#include <cstdint>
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

// Session serves one connection. Every state it can be in is named in
// State; each event of the connection is one function that moves it on.
//
//   kHeader ─► kBody ─► kWriting ─► kIdle ─► kParked
//      │  ▲       │  ▲ │    ▲ │         │        │
//      │  └───────┼──┼─┼────┼─┴─(next)──┴────────┘
//      │   kContinue   └► kVerifying (a deferred answer)
//      │                      └─(close)─► kLingering ─► closed
//      └─(refused)─► kRefusing ─────────► kLingering
class Session final : public Connection,
                      public LoopContext::Member,
                      public ShedList::Entry,
                      public Reclaimable,
                      public Deferral {
 public:
  enum class State {
    kHeader,     // reading a request header (or waiting for its first byte)
    kBody,       // reading its body
    kContinue,   // writing the interim 100 Continue
    kVerifying,  // its handler's answer deferred, waiting for Finish
    kWriting,    // writing the handler's answer
    kRefusing,   // writing the HTTP layer's refusal
    kIdle,       // kept alive between requests, holding its read buffer
    kParked,     // kept alive, holding no buffer
    kLingering,  // sending stopped, draining what the client still sends
    kClosed,     // its handles are closing
  };
  // The one time-out armed at a time.
  enum class Timeout { kHeader, kBody, kWrite, kPark, kIdle, kLinger };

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

 private:
  // Events of the connection (Connection).
  uv_buf_t OnRoom() override;
  void OnBytes(size_t n) override;
  void OnEnd(int status) override;
  void OnWritten(int status) override;
  void OnTimer() override;
  void OnFault(const char* what, bool badAlloc) noexcept override;

  // The deferred answer (Deferral): the handler holds it, Finish sends it.
  void Hold(Holder& holder) override { holder_ = &holder; }
  bool waiting() const override { return holder_ != nullptr; }
  void OnFinish(FinishHook hook) override;
  void Finish(const Answer& answer) override;

  // The request's way (session_request.cc); the time-outs and waiting
  // between requests (session.cc).
  void Arm(Timeout which, uint64_t atMs);
  void StartTimer();
  void Begin();
  void FirstByte();
  void Advance();
  bool ReadHeader();
  bool HeaderDone();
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
  void Refuse(const Refusal& refusal);
  void Linger();
  void DropDeferral();
  void End();

  LoopContext& context_;
  const RequestHandler& handler_;
  const SessionOptions opts_;
  RequestBudget& budget_;
  State state_ = State::kHeader;
  Timeout timeout_ = Timeout::kHeader;
  uint64_t deadline_ = 0;       // timeout_'s, in the loop's ms
  uint64_t firesAt_ = 0;        // when the timer fires; 0 while it is not armed
  uint64_t readDeadline_ = 0;   // the request's, in the loop's ms
  uint64_t writeDeadline_ = 0;  // 0 until the request's header is complete
  uint64_t idleSince_ = 0;
  bool timedOut_ = false;  // the body time-out stopped the read
  bool ended_ = false;     // the peer's end of the stream has been read
  bool begun_ = false;     // a request's first byte has come
  bool roomRefused_ = false;
  bool keepAlive_ = false;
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
