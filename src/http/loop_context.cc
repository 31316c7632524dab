#include "http/loop_context.h"

#include <chrono>

#include "util/log.h"

namespace orvanta::http {

namespace {

// How often the block pool is asked whether its loop has been quiet, and
// the reclaimer whether the budget is under pressure.
constexpr uint64_t kTickMs = 250;

}  // namespace

LoopContext::LoopContext(EventLoop& loop, RequestBudget& budget,
                         BlockAllocator allocator)
    : loop_(loop), budget_(budget), pool_(allocator), reclaimer_(budget) {
  uv_timer_init(loop_.uv(), &tick_);
  tick_.data = this;
  uv_timer_start(
      &tick_,
      [](uv_timer_t* t) {
        auto& self = *static_cast<LoopContext*>(t->data);
        Barrier("loop tick", [&] {
          const auto now = self.now();
          self.pool_.Tick(now);
          self.reclaimer_.Tick(now);
        });
      },
      kTickMs, kTickMs);
  // The tick alone does not keep the loop running.
  uv_unref(reinterpret_cast<uv_handle_t*>(&tick_));
  // The log lines of a turn go out together at its end.
  loop_.AtTurnEnd([] { FlushLog(); });
}

LoopContext::~LoopContext() {
  // Nothing posted runs from here on (a connection handed over by another
  // loop would open after CloseAll and keep the teardown going).
  loop_.Stop();
  CloseAll();
  bool timerClosed = false;
  tick_.data = &timerClosed;
  uv_close(reinterpret_cast<uv_handle_t*>(&tick_),
           [](uv_handle_t* h) { *static_cast<bool*>(h->data) = true; });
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
  if (total_ != nullptr) {
    total_->fetch_add(1, std::memory_order_relaxed);
  }
}

void LoopContext::CountIn(std::atomic<size_t>& total) {
  if (total_ == &total) {
    return;
  }
  if (total_ != nullptr) {
    total_->fetch_sub(connections(), std::memory_order_relaxed);
  }
  total_ = &total;
  total_->fetch_add(connections(), std::memory_order_relaxed);
}

void LoopContext::Leave(Member& m) {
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
  if (total_ != nullptr) {
    total_->fetch_sub(1, std::memory_order_relaxed);
  }
}

void LoopContext::Run() {
  // Each turn's lines go out at its end (the hook above); a line logged
  // where no I/O follows keeps the turn from blocking until then.
  LogBatch batch([this] { loop_.Defer([] {}); });
  loop_.Run();
}

}  // namespace orvanta::http
