#include "http/loop_context.h"

#include <chrono>

#include "util/log.h"

namespace orvanta::http {

namespace {

// How often the block pool is asked whether its loop has been quiet.
constexpr uint64_t kPoolTickMs = 250;

}  // namespace

LoopContext::LoopContext(EventLoop& loop) : loop_(loop) {
  uv_timer_init(loop_.uv(), &poolTick_);
  poolTick_.data = this;
  uv_timer_start(
      &poolTick_,
      [](uv_timer_t* t) {
        static_cast<LoopContext*>(t->data)->pool_.Tick(
            std::chrono::steady_clock::now());
      },
      kPoolTickMs, kPoolTickMs);
  // The pool's tick alone does not keep the loop running.
  uv_unref(reinterpret_cast<uv_handle_t*>(&poolTick_));
  // The log lines of a turn go out together at its end.
  loop_.AtTurnEnd([] { FlushLog(); });
}

LoopContext::~LoopContext() {
  CloseAll();
  bool timerClosed = false;
  poolTick_.data = &timerClosed;
  uv_close(reinterpret_cast<uv_handle_t*>(&poolTick_), [](uv_handle_t* h) {
    *static_cast<bool*>(h->data) = true;
  });
  // The close callbacks of the connections and of the timer run in the
  // loop's next turns: only then may what they use go.
  while (head_ != nullptr || !timerClosed) {
    loop_.RunOnce();
  }
}

void LoopContext::CloseAll() {
  // Abort may end a connection's membership at once: take the next first.
  for (Member* m = head_; m != nullptr;) {
    Member* next = m->next_;
    m->Abort();
    m = next;
  }
}

std::span<char> LoopContext::scratch() {
  constexpr size_t kScratch = 16 * 1024;
  if (!scratch_) {
    scratch_ = std::make_unique_for_overwrite<char[]>(kScratch);
  }
  return {scratch_.get(), kScratch};
}

void LoopContext::Join(Member& m) {
  m.prev_ = nullptr;
  m.next_ = head_;
  if (head_ != nullptr) {
    head_->prev_ = &m;
  }
  head_ = &m;
  connections_.fetch_add(1, std::memory_order_relaxed);
}

void LoopContext::Leave(Member& m) {
  MarkBusy(m);
  if (m.prev_ != nullptr) {
    m.prev_->next_ = m.next_;
  } else {
    head_ = m.next_;
  }
  if (m.next_ != nullptr) {
    m.next_->prev_ = m.prev_;
  }
  m.prev_ = nullptr;
  m.next_ = nullptr;
  connections_.fetch_sub(1, std::memory_order_relaxed);
}

void LoopContext::MarkSheddable(Member& m) {
  if (m.sheddable_) {
    return;
  }
  m.sheddable_ = true;
  m.since_ = loop_.nowMs();
  m.shedPrev_ = shedTail_;
  m.shedNext_ = nullptr;
  if (shedTail_ != nullptr) {
    shedTail_->shedNext_ = &m;
  } else {
    shedHead_ = &m;
  }
  shedTail_ = &m;
  sheddable_.fetch_add(1, std::memory_order_relaxed);
}

void LoopContext::MarkBusy(Member& m) {
  if (!m.sheddable_) {
    return;
  }
  m.sheddable_ = false;
  if (m.shedPrev_ != nullptr) {
    m.shedPrev_->shedNext_ = m.shedNext_;
  } else {
    shedHead_ = m.shedNext_;
  }
  if (m.shedNext_ != nullptr) {
    m.shedNext_->shedPrev_ = m.shedPrev_;
  } else {
    shedTail_ = m.shedPrev_;
  }
  m.shedPrev_ = nullptr;
  m.shedNext_ = nullptr;
  sheddable_.fetch_sub(1, std::memory_order_relaxed);
}

size_t LoopContext::Shed(size_t n) {
  size_t shed = 0;
  const uint64_t now = loop_.nowMs();
  while (shed < n && shedHead_ != nullptr &&
         now - shedHead_->since_ >= kShedGraceMs) {
    Member* m = shedHead_;
    MarkBusy(*m);
    m->Shed();  // counted: a shed connection
    ++shed;
  }
  return shed;
}

void LoopContext::Run() {
  // Each turn's lines go out at its end (the hook above); a line logged
  // where no I/O follows keeps the turn from blocking until then.
  LogBatch batch([this] { loop_.Defer([] {}); });
  loop_.Run();
}

}  // namespace orvanta::http
