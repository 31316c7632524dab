#include "http/event_loop.h"

#include <boost/asio/post.hpp>

#include "util/log.h"

namespace orvanta::http {

EventLoop::EventLoop()
    : context_(BOOST_ASIO_CONCURRENCY_HINT_1),
      work_(context_.get_executor()),
      tick_(context_) {}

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
  // The access-log lines of one turn go out together: the first line of a
  // turn queues a flush behind the handlers already ready, so it runs before
  // the completions of the next wait.
  LogBatch batch([this] { boost::asio::post(context_, [] { FlushLog(); }); });
  Arm();
  context_.run();
}

void EventLoop::Stop() {
  boost::asio::post(context_, [this] {
    tick_.cancel();
    work_.reset();
    context_.stop();
  });
}

void EventLoop::Arm() {
  tick_.expires_after(kTick);
  tick_.async_wait([this](boost::system::error_code ec) {
    if (ec) {
      return;
    }
    Tick();
    Arm();
  });
}

void EventLoop::Tick() {
  const auto now = Clock::now();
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
