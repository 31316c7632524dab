#include "http/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "util/log.h"

namespace orvanta::http {

namespace {

constexpr int kMaxEvents = 128;

// Broken ends the process: a loop cannot serve without its epoll set.
[[noreturn]] void Broken(const char* what) {
  Fatal(std::string("event loop: ") + what + ": " + std::strerror(errno));
}

}  // namespace

EventLoop::EventLoop()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      now_(Clock::now()),
      nextTick_(now_ + kTick) {
  if (!epoll_ || !wakeFd_) {
    Broken("epoll_create1 or eventfd");
  }
  if (!Watch(wakeFd_.get(), wake_, EPOLLIN)) {
    Broken("epoll_ctl");
  }
}

EventLoop::~EventLoop() = default;

bool EventLoop::Control(int op, int fd, Watcher& w, uint32_t events,
                        bool edge) {
  epoll_event ev{};
  ev.events = events | (edge ? static_cast<uint32_t>(EPOLLET) : 0u);
  ev.data.ptr = &w;
  return ::epoll_ctl(epoll_.get(), op, fd, &ev) == 0;
}

bool EventLoop::Watch(int fd, Watcher& w, uint32_t events, bool edge) {
  return Control(EPOLL_CTL_ADD, fd, w, events, edge);
}

bool EventLoop::Rewatch(int fd, Watcher& w, uint32_t events, bool edge) {
  return Control(EPOLL_CTL_MOD, fd, w, events, edge);
}

void EventLoop::Post(std::function<void()> fn) {
  bool first = false;
  {
    std::lock_guard lock(postMu_);
    first = posted_.empty();
    posted_.push_back(std::move(fn));
  }
  // One wake-up carries every post made before the loop takes them.
  if (first) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_.get(), &one, sizeof one);
  }
}

void EventLoop::Wake::OnReady(uint32_t) {
  uint64_t count = 0;
  (void)!::read(loop_.wakeFd_.get(), &count, sizeof count);
  std::vector<std::function<void()>> posted;
  {
    std::lock_guard lock(loop_.postMu_);
    posted.swap(loop_.posted_);
  }
  for (auto& fn : posted) {
    loop_.deferred_.push_back(std::move(fn));
  }
}

void EventLoop::Defer(std::function<void()> fn) {
  deferred_.push_back(std::move(fn));
}

void EventLoop::After(Clock::duration delay, std::function<void()> fn) {
  timers_.push_back({now_ + delay, std::move(fn)});
}

void EventLoop::Add(Expiring& e) {
  e.slot_ = watched_.size();
  watched_.push_back(&e);
}

void EventLoop::Remove(Expiring& e) {
  MarkBusy(e);
  // Swap with the last entry: O(1), and order does not matter.
  Expiring* last = watched_.back();
  watched_[e.slot_] = last;
  last->slot_ = e.slot_;
  watched_.pop_back();
}

void EventLoop::MarkIdle(Expiring& e) {
  if (e.idle_) {
    return;
  }
  e.idle_ = true;
  e.idlePrev_ = idleTail_;
  e.idleNext_ = nullptr;
  (idleTail_ != nullptr ? idleTail_->idleNext_ : idleHead_) = &e;
  idleTail_ = &e;
  idleCount_.fetch_add(1, std::memory_order_relaxed);
}

void EventLoop::MarkBusy(Expiring& e) {
  if (!e.idle_) {
    return;
  }
  e.idle_ = false;
  (e.idlePrev_ != nullptr ? e.idlePrev_->idleNext_ : idleHead_) = e.idleNext_;
  (e.idleNext_ != nullptr ? e.idleNext_->idlePrev_ : idleTail_) = e.idlePrev_;
  e.idlePrev_ = nullptr;
  e.idleNext_ = nullptr;
  idleCount_.fetch_sub(1, std::memory_order_relaxed);
}

size_t EventLoop::ShedIdle(size_t n) {
  size_t shed = 0;
  while (shed < n && idleHead_ != nullptr) {
    Expiring* e = idleHead_;
    MarkBusy(*e);
    e->Shed();
    ++shed;
  }
  return shed;
}

std::span<char> EventLoop::scratch() {
  constexpr size_t kScratch = 16 * 1024;
  if (!scratch_) {
    scratch_ = std::make_unique_for_overwrite<char[]>(kScratch);
  }
  return {scratch_.get(), kScratch};
}

void EventLoop::Run() {
  // The access-log lines of one turn go out together at its end.
  LogBatch batch([] {});
  while (!stopped_.load(std::memory_order_relaxed)) {
    Turn(-1);
  }
}

void EventLoop::RunOnce(std::chrono::milliseconds wait) {
  Turn(static_cast<int>(wait.count()));
}

void EventLoop::Stop() {
  Post([this] { stopped_.store(true, std::memory_order_relaxed); });
}

// WaitMs is how long a turn may block: until the next tick or timer, at
// most `cap` (negative: no cap), not at all while deferred work waits.
int EventLoop::WaitMs(Clock::time_point now,
                      std::chrono::milliseconds cap) const {
  if (!deferred_.empty()) {
    return 0;
  }
  Clock::time_point until = nextTick_;
  for (const Timer& t : timers_) {
    until = std::min(until, t.at);
  }
  if (cap.count() >= 0) {
    until = std::min(until, now + cap);
  }
  if (until <= now) {
    return 0;
  }
  // Round up, so that the wait does not end just before what it waits for.
  return static_cast<int>(
      std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
}

void EventLoop::Turn(int timeoutMs) {
  epoll_event events[kMaxEvents];
  const int wait = WaitMs(now_, std::chrono::milliseconds(timeoutMs));
  int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, wait);
  now_ = Clock::now();
  if (n < 0) {
    if (errno != EINTR) {
      Broken("epoll_wait");
    }
    n = 0;
  }
  for (int i = 0; i < n; ++i) {
    static_cast<Watcher*>(events[i].data.ptr)->OnReady(events[i].events);
  }
  // What the watchers deferred; what that defers again waits a turn.
  running_.swap(deferred_);
  for (auto& fn : running_) {
    fn();
  }
  running_.clear();
  if (!timers_.empty()) {
    RunTimers(now_);
  }
  if (now_ >= nextTick_) {
    Tick(now_);
    nextTick_ = now_ + kTick;
  }
  FlushLog();
}

void EventLoop::RunTimers(Clock::time_point now) {
  std::vector<std::function<void()>> due;
  std::erase_if(timers_, [&](Timer& t) {
    if (t.at > now) {
      return false;
    }
    due.push_back(std::move(t.fn));
    return true;
  });
  for (auto& fn : due) {
    fn();
  }
}

void EventLoop::Tick(Clock::time_point now) {
  // Expire may end a connection and so remove it from watched_: collect
  // first, then expire.
  due_.clear();
  for (Expiring* e : watched_) {
    if (e->deadline <= now) {
      due_.push_back(e);
    }
  }
  for (Expiring* e : due_) {
    e->Expire();
  }
  pool_.Tick(now);
}

}  // namespace orvanta::http
