#ifndef ORVANTA_HTTP_EVENT_LOOP_H_
#define ORVANTA_HTTP_EVENT_LOOP_H_

// One libuv loop and the work other code hands it: posted, deferred, timed.

#include <uv.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace orvanta::http {

// Barrier runs `fn`, code of ours that libuv calls back (a poll, a timer,
// posted or deferred work), behind an exception barrier: an exception must
// not unwind into libuv's C frames. What it throws is logged as
// "http: panic in <where>: <what>" and dropped; a log line that cannot be
// made (no memory) is dropped too.
template <class Fn>
void Barrier(const char* where, Fn&& fn) noexcept;

// LogPanic logs the exception being handled, for Barrier; it throws
// nothing.
void LogPanic(const char* where) noexcept;

template <class Fn>
void Barrier(const char* where, Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    LogPanic(where);
  }
}

// EventLoop is one uv_loop_t served by exactly one thread. Connections stay
// on the loop that took them for their whole life, so their handlers never
// run at the same time and need no lock. It knows nothing of HTTP: it adds
// to libuv only work handed over from other threads (Post), work run after
// the I/O of the current turn (Defer), one-shot timers (After) and hooks
// run at the end of every turn (AtTurnEnd).
//
// One turn: libuv's timers (After), then I/O callbacks, then what was
// deferred, then the turn-end hooks. What is posted runs as deferred work
// of the turn that takes it.
class EventLoop {
 public:
  // The first loop of the process ignores SIGPIPE for it.
  EventLoop();
  // ~EventLoop closes every handle still open on the loop (their owners
  // must be gone or closed by now) and closes the loop.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  uv_loop_t* uv() { return &loop_; }

  // Post runs `fn` on the loop's thread in its next turn; any thread may
  // call it. One wake-up carries every post made before the loop takes
  // them. Once Stop is called, posted work is dropped unrun (its closure
  // destroyed on the calling thread, so what it holds is released): a
  // loop being torn down starts nothing new.
  void Post(std::function<void()> fn);
  // Defer runs `fn` after the I/O callbacks of the current turn, on the
  // loop's thread, which alone calls it; what is deferred while deferred
  // work runs waits for the next turn, which then does not block.
  void Defer(std::function<void()> fn);
  // After runs `fn` once `delay` has passed; on the loop's thread only.
  void After(std::chrono::milliseconds delay, std::function<void()> fn);
  // AtTurnEnd runs `fn` at the end of every turn, after the deferred work,
  // in the order the hooks were added; on the loop's thread only.
  void AtTurnEnd(std::function<void()> fn);

  // nowMs is libuv's time of the current turn in milliseconds: a time for
  // deadlines that costs no clock read.
  uint64_t nowMs() const { return uv_now(&loop_); }

  // Run serves the loop on the calling thread until Stop.
  void Run();
  // RunOnce serves one turn without waiting (UV_RUN_NOWAIT): for a caller
  // that drives the loop itself (a test, a fuzzer). Returns false when no
  // handle is active any more.
  bool RunOnce();
  // Stop may be called from any thread; Run returns after the current
  // turn. Work posted and not yet taken by the loop is dropped, as is all
  // work posted from now on (see Post).
  void Stop();

 private:
  struct Timer;
  static void OnAsync(uv_async_t* h);
  static void OnCheck(uv_check_t* h);
  void TakePosted();
  void RunDeferred();

  uv_loop_t loop_;
  uv_async_t async_;
  uv_check_t check_;
  uv_idle_t idle_;  // active while deferred work waits: no blocking poll
  // Never opened: made with the loop so that the descriptor libuv sets
  // aside at a loop's first stream handle is there from the start.
  uv_tcp_t firstStream_;
  std::mutex postMu_;
  std::vector<std::function<void()>> posted_;  // guarded by postMu_
  bool stopAsked_ = false;                     // guarded by postMu_
  // What posted work the loop has taken, run with the deferred work; taken
  // by a swap, so taking it allocates nothing.
  std::vector<std::function<void()>> taken_;
  std::vector<std::function<void()>> deferred_;
  std::vector<std::function<void()>> running_;
  std::vector<std::function<void()>> turnEnd_;
  std::vector<Timer*> timers_;
};

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_EVENT_LOOP_H_
