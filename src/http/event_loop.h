#ifndef ORVANTA_HTTP_EVENT_LOOP_H_
#define ORVANTA_HTTP_EVENT_LOOP_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "http/block_pool.h"
#include "util/unique_fd.h"

namespace orvanta::http {

using Clock = std::chrono::steady_clock;

// Expiring is something on an event loop with a deadline: the loop's tick
// calls Expire once the deadline has passed. Only the loop's own thread
// reads or moves the deadline.
class Expiring {
 public:
  virtual ~Expiring() = default;

  // Expire is called by the tick after `deadline` has passed; it is called
  // again on the next tick while the deadline stays in the past.
  virtual void Expire() = 0;

  Clock::time_point deadline = Clock::time_point::max();

  // Shed closes a connection that holds no request (kept alive between
  // requests), so that its descriptor is free for a new client; the loop
  // calls it only on what was marked idle.
  virtual void Shed() {}

 private:
  friend class EventLoop;
  size_t slot_ = 0;  // index in the loop's list
  // The loop's list of idle connections, oldest first.
  Expiring* idlePrev_ = nullptr;
  Expiring* idleNext_ = nullptr;
  bool idle_ = false;
};

// Watcher is what a loop calls when a descriptor it watches is ready.
class Watcher {
 public:
  // OnReady gets the epoll events of one wait (EPOLLIN, EPOLLOUT, ...).
  virtual void OnReady(uint32_t events) = 0;

 protected:
  ~Watcher() = default;
};

// EventLoop is one epoll set served by exactly one thread. Connections stay
// on the loop that took them for their whole life, so their handlers never
// run at the same time and need no lock. Each turn waits once, calls the
// watchers of what is ready, runs what was deferred, fires the timers that
// are due and writes the access-log lines of the turn together. One coarse
// tick per loop ends what is past its deadline, so no timer is armed per
// read or write.
class EventLoop {
 public:
  // The tick's period: a deadline is met to within this much.
  static constexpr auto kTick = std::chrono::milliseconds(250);

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watch adds `fd` to the loop's set for `events` (EPOLLIN, EPOLLOUT,
  // ...), edge-triggered unless `edge` is false; `w` is called while the
  // descriptor is open
  // and must outlive it. Closing the descriptor ends the watch. Returns
  // false, with errno set, when the system refuses.
  bool Watch(int fd, Watcher& w, uint32_t events, bool edge = true);
  // Rewatch changes what `fd`, watched for `w`, is watched for.
  bool Rewatch(int fd, Watcher& w, uint32_t events, bool edge = true);

  // Post runs `fn` on the loop's thread in its next turn; any thread may
  // call it.
  void Post(std::function<void()> fn);
  // Defer runs `fn` after the watchers of the current turn, on the loop's
  // thread, which alone calls it; what is deferred while deferred work runs
  // waits for the next turn, which then does not block.
  void Defer(std::function<void()> fn);
  // After runs `fn` once `delay` has passed; on the loop's thread only.
  void After(Clock::duration delay, std::function<void()> fn);

  // now is when the current turn's wait ended: a time for deadlines,
  // which the tick meets only to within kTick anyway, that costs no clock
  // read. Measured durations read the clock.
  Clock::time_point now() const { return now_; }

  // Add starts watching `e`'s deadline; Remove stops it. Both run on the
  // loop's thread only; Remove must come before `e` is destroyed.
  void Add(Expiring& e);
  void Remove(Expiring& e);

  // size is the number of watched deadlines.
  size_t size() const { return watched_.size(); }

  // MarkIdle puts `e` at the end of the idle list (a kept-alive
  // connection waiting for its next request); MarkBusy takes it off. Both
  // run on the loop's thread and may be called again harmlessly.
  void MarkIdle(Expiring& e);
  void MarkBusy(Expiring& e);
  // ShedIdle closes up to `n` of the longest-idle connections (see
  // Expiring::Shed) and returns how many; on the loop's thread only.
  size_t ShedIdle(size_t n);
  // idleCount is the number of idle connections; any thread may read it.
  size_t idleCount() const {
    return idleCount_.load(std::memory_order_relaxed);
  }

  // pool is the loop's pool of request buffers.
  BlockPool& pool() { return pool_; }

  // scratch is a buffer of the loop's for bytes that are read only to be
  // dropped (a lingering connection's); any connection of the loop may use
  // it between two of its handlers.
  std::span<char> scratch();

  // Run serves the loop on the calling thread until Stop. The lines the
  // thread logs meanwhile are written together once per turn (LogBatch).
  void Run();
  // RunOnce serves one turn, waiting at most `wait` for something to be
  // ready; for a caller that drives the loop itself (a test, a fuzzer).
  void RunOnce(std::chrono::milliseconds wait);
  // Stop may be called from any thread.
  void Stop();

 private:
  // Wake reads the loop's event descriptor, which Post writes.
  class Wake final : public Watcher {
   public:
    explicit Wake(EventLoop& loop) : loop_(loop) {}
    void OnReady(uint32_t events) override;

   private:
    EventLoop& loop_;
  };
  struct Timer {
    Clock::time_point at;
    std::function<void()> fn;
  };

  bool Control(int op, int fd, Watcher& w, uint32_t events, bool edge);
  void Turn(int timeoutMs);
  int WaitMs(Clock::time_point now, std::chrono::milliseconds cap) const;
  void RunTimers(Clock::time_point now);
  void Tick(Clock::time_point now);

  UniqueFd epoll_;
  UniqueFd wakeFd_;
  Wake wake_{*this};
  std::atomic<bool> stopped_{false};
  std::mutex postMu_;
  std::vector<std::function<void()>> posted_;  // guarded by postMu_
  std::vector<std::function<void()>> deferred_;
  std::vector<std::function<void()>> running_;
  std::vector<Timer> timers_;
  Clock::time_point now_;
  Clock::time_point nextTick_;
  std::vector<Expiring*> watched_;
  std::vector<Expiring*> due_;
  std::unique_ptr<char[]> scratch_;
  Expiring* idleHead_ = nullptr;
  Expiring* idleTail_ = nullptr;
  std::atomic<size_t> idleCount_{0};
  BlockPool pool_;
};

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_EVENT_LOOP_H_
