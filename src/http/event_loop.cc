#include "http/event_loop.h"

#include <signal.h>

#include <algorithm>
#include <exception>
#include <string>

#include "util/log.h"

namespace orvanta::http {

namespace {

// Broken ends the process: a loop cannot serve without its handles.
[[noreturn]] void Broken(const char* what, int rc) {
  Fatal(std::string("event loop: ") + what + ": " + uv_strerror(rc));
}

// RunGuarded runs one piece of loop work behind the barrier: what it
// throws is logged and dropped, and the loop goes on.
void RunGuarded(std::function<void()>& fn) {
  Barrier("loop work", [&] { fn(); });
}

}  // namespace

void LogPanic(const char* where) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      Log(std::string("http: panic in ") + where + ": " + e.what());
    } catch (...) {
      Log(std::string("http: panic in ") + where + ": unknown exception");
    }
  } catch (...) {
    // No memory for the line: the exception is dropped all the same.
  }
}

struct EventLoop::Timer {
  uv_timer_t handle;
  std::function<void()> fn;
  EventLoop* loop;
};

EventLoop::EventLoop() {
  // libuv writes with write(2), not send(2) with MSG_NOSIGNAL: a write to a
  // closed socket must be an error value, not a signal that ends the
  // process.
  static const bool pipeIgnored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)pipeIgnored;
  if (const int rc = uv_loop_init(&loop_); rc < 0) {
    Broken("uv_loop_init", rc);
  }
  if (const int rc = uv_async_init(&loop_, &async_, OnAsync); rc < 0) {
    Broken("uv_async_init", rc);
  }
  async_.data = this;
  uv_check_init(&loop_, &check_);
  check_.data = this;
  uv_check_start(&check_, OnCheck);
  // The check handle alone must not keep the loop running.
  uv_unref(reinterpret_cast<uv_handle_t*>(&check_));
  uv_idle_init(&loop_, &idle_);
  idle_.data = this;
  // libuv keeps one descriptor aside per loop (open on /dev/null, for its
  // own listen path's answer to running out) from the first stream handle
  // made on it. Made here, it is counted among the server's descriptors
  // at rest rather than appearing with the loop's first connection.
  if (const int rc = uv_tcp_init(&loop_, &firstStream_); rc < 0) {
    Broken("uv_tcp_init", rc);
  }
}

EventLoop::~EventLoop() {
  for (Timer* t : timers_) {
    uv_close(reinterpret_cast<uv_handle_t*>(&t->handle),
             [](uv_handle_t* h) { delete static_cast<Timer*>(h->data); });
  }
  timers_.clear();
  // Close what is still open (ours, and any handle whose owner is gone
  // without closing it), then let the close callbacks run.
  uv_walk(
      &loop_,
      [](uv_handle_t* h, void*) {
        if (!uv_is_closing(h)) {
          uv_close(h, nullptr);
        }
      },
      nullptr);
  while (uv_run(&loop_, UV_RUN_NOWAIT) != 0) {
  }
  (void)uv_loop_close(&loop_);
}

void EventLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(postMu_);
    if (stopAsked_) {
      // Stopping: fn goes unrun, destroyed as the lock is left.
      std::function<void()> dropped = std::move(fn);
      (void)dropped;
      return;
    }
    posted_.push_back(std::move(fn));
  }
  // uv_async_send coalesces: one wake-up for every post before the turn.
  uv_async_send(&async_);
}

void EventLoop::OnAsync(uv_async_t* h) {
  auto& self = *static_cast<EventLoop*>(h->data);
  Barrier("loop work", [&] { self.TakePosted(); });
}

// TakePosted moves what was posted to the work of this turn, by a swap:
// nothing here allocates, so no post is lost to a failed allocation. What
// a later wake-up brings while some is still untaken waits a turn.
void EventLoop::TakePosted() {
  bool stop = false;
  bool more = false;
  {
    std::lock_guard lock(postMu_);
    stop = stopAsked_;
    if (taken_.empty()) {
      taken_.swap(posted_);
    }
    more = !posted_.empty();
  }
  if (!taken_.empty()) {
    uv_idle_start(&idle_, [](uv_idle_t*) {});
  }
  if (more) {
    uv_async_send(&async_);
  }
  if (stop) {
    uv_stop(&loop_);
  }
}

void EventLoop::Defer(std::function<void()> fn) {
  if (deferred_.empty()) {
    uv_idle_start(&idle_, [](uv_idle_t*) {});
  }
  deferred_.push_back(std::move(fn));
}

void EventLoop::After(std::chrono::milliseconds delay,
                      std::function<void()> fn) {
  auto* t = new Timer{{}, std::move(fn), this};
  uv_timer_init(&loop_, &t->handle);
  t->handle.data = t;
  timers_.push_back(t);
  uv_timer_start(
      &t->handle,
      [](uv_timer_t* h) {
        auto* t = static_cast<Timer*>(h->data);
        auto& timers = t->loop->timers_;
        timers.erase(std::find(timers.begin(), timers.end(), t));
        std::function<void()> fn = std::move(t->fn);
        uv_close(reinterpret_cast<uv_handle_t*>(h),
                 [](uv_handle_t* h) { delete static_cast<Timer*>(h->data); });
        RunGuarded(fn);
      },
      static_cast<uint64_t>(std::max<int64_t>(0, delay.count())), 0);
}

void EventLoop::AtTurnEnd(std::function<void()> fn) {
  turnEnd_.push_back(std::move(fn));
}

void EventLoop::OnCheck(uv_check_t* h) {
  auto& self = *static_cast<EventLoop*>(h->data);
  self.RunDeferred();
  for (auto& fn : self.turnEnd_) {
    RunGuarded(fn);
  }
}

void EventLoop::RunDeferred() {
  // What the work defers again waits a turn; the posted work taken this
  // turn runs after what was deferred before it.
  running_.swap(deferred_);
  for (auto& fn : running_) {
    RunGuarded(fn);
  }
  running_.clear();
  running_.swap(taken_);
  for (auto& fn : running_) {
    RunGuarded(fn);
  }
  running_.clear();
  if (deferred_.empty() && taken_.empty()) {
    uv_idle_stop(&idle_);
  }
}

void EventLoop::Run() { uv_run(&loop_, UV_RUN_DEFAULT); }

bool EventLoop::RunOnce() { return uv_run(&loop_, UV_RUN_NOWAIT) != 0; }

void EventLoop::Stop() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(postMu_);
    stopAsked_ = true;
    dropped.swap(posted_);
  }
  uv_async_send(&async_);
  // dropped goes here, unrun, outside the lock.
}

}  // namespace orvanta::http
