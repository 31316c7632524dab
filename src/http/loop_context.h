#ifndef ORVANTA_HTTP_LOOP_CONTEXT_H_
#define ORVANTA_HTTP_LOOP_CONTEXT_H_

// The HTTP state one event loop owns: what is policy, not reactor.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>

#include "http/block_pool.h"
#include "http/event_loop.h"
#include "http/reclaim.h"
#include "http/request_budget.h"
#include "http/shed_list.h"

namespace orvanta::http {

// LoopContext is one loop's server context: its connections, the list of
// those that hold no request (idle between requests, or silent since they
// connected) and the shedding of them, the reclaiming of the budget from
// its slowest requests, its block pool and scratch buffer,
// the access-log lines of a turn (written together at the turn's end), and
// per-loop objects of the handlers (the file server's cache). Every
// connection of the loop reaches it; only the loop's thread uses it, but
// for the counts said to be readable from any thread.
class LoopContext {
 public:
  // Member is what the context holds of a connection: Abort closes it at
  // once, for the context's teardown.
  class Member {
   public:
    virtual void Abort() noexcept = 0;

   protected:
    ~Member() = default;

   private:
    friend class LoopContext;
    Member* prev_ = nullptr;
    Member* next_ = nullptr;
  };

  // LoopContext serves `loop`; its requests draw on `budget`, of which it
  // reclaims room from its slowest holders under pressure. Its block pool's
  // memory comes from `allocator` (a test's may fail on demand).
  explicit LoopContext(EventLoop& loop,
                       RequestBudget& budget = RequestBudget::Process(),
                       BlockAllocator allocator = BlockAllocator::System());
  // ~LoopContext stops the loop (what is posted to it from now on is
  // dropped unrun), closes every connection still open and lets the loop
  // finish closing them, before anything they use goes.
  ~LoopContext();
  LoopContext(const LoopContext&) = delete;
  LoopContext& operator=(const LoopContext&) = delete;

  EventLoop& loop() { return loop_; }
  BlockPool& pool() { return pool_; }

  // scratch is a buffer for bytes that are read only to be dropped (a
  // lingering connection's); any connection of the loop may use it
  // between two of its events.
  std::span<char> scratch();

  // Join and Leave add and remove a connection; connections is how many
  // there are (any thread).
  void Join(Member& m);
  void Leave(Member& m);
  size_t connections() const {
    return connections_.load(std::memory_order_relaxed);
  }
  // CountIn makes Join and Leave count the loop's connections in `total`
  // too, shared with other loops (the acceptors' count of descriptors
  // held), from those open now on. Call it before the loop runs; again
  // with the same counter, it changes nothing.
  void CountIn(std::atomic<size_t>& total);

  // shed is the list of the loop's connections that hold no request (idle
  // or silent), shed under descriptor pressure.
  ShedList& shed() { return shed_; }
  // reclaimer tracks the loop's requests being read, and cuts the slowest
  // when the budget is spent.
  Reclaimer& reclaimer() { return reclaimer_; }
  RequestBudget& budget() { return budget_; }

  // now is the loop's time of the current turn, as a steady_clock time:
  // libuv's clock is the same monotonic clock, read once per turn.
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::milliseconds(loop_.nowMs()));
  }

  // Local returns the loop's object of type T under `key`, made from
  // `args` the first time.
  template <class T, class... Args>
  T& Local(const void* key, Args&&... args) {
    auto& slot = locals_[key];
    if (slot == nullptr) {
      slot = std::make_unique<Holder<T>>(std::forward<Args>(args)...);
    }
    return static_cast<Holder<T>&>(*slot).value;
  }

  // Run serves the loop on the calling thread until it is stopped,
  // gathering the log lines of each turn.
  void Run();

 private:
  struct LocalBase {
    virtual ~LocalBase() = default;
  };
  template <class T>
  struct Holder final : LocalBase {
    template <class... Args>
    explicit Holder(Args&&... args) : value(std::forward<Args>(args)...) {}
    T value;
  };

  void CloseAll();

  EventLoop& loop_;
  RequestBudget& budget_;
  BlockPool pool_;
  ShedList shed_;
  Reclaimer reclaimer_;
  std::unique_ptr<char[]> scratch_;
  Member* head_ = nullptr;
  std::atomic<size_t> connections_{0};
  std::atomic<size_t>* total_ = nullptr;
  std::unordered_map<const void*, std::unique_ptr<LocalBase>> locals_;
  uv_timer_t tick_;  // the pool's and the reclaimer's
};

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_LOOP_CONTEXT_H_
