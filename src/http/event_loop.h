#ifndef ORVANTA_HTTP_EVENT_LOOP_H_
#define ORVANTA_HTTP_EVENT_LOOP_H_

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "http/block_pool.h"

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

// EventLoop is one io_context run by exactly one thread, built with the
// single-threaded concurrency hint. Connections stay on the loop that took
// them for their whole life, so their handlers never run at the same time
// and need no strand. One coarse timer per loop ends what is past its
// deadline, so no timer is armed per read or write.
class EventLoop {
 public:
  // The tick's period: a deadline is met to within this much.
  static constexpr auto kTick = std::chrono::milliseconds(250);

  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& context() { return context_; }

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
  // Stop may be called from any thread.
  void Stop();

 private:
  void Arm();
  void Tick();

  // Declared before the context: handlers that the context destroys may
  // still remove their connection from watched_.
  std::vector<Expiring*> watched_;
  std::vector<Expiring*> due_;
  std::unique_ptr<char[]> scratch_;
  Expiring* idleHead_ = nullptr;
  Expiring* idleTail_ = nullptr;
  std::atomic<size_t> idleCount_{0};
  BlockPool pool_;
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      work_;
  boost::asio::steady_timer tick_;
};

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_EVENT_LOOP_H_
