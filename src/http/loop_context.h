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

namespace orvanta::http {

// LoopContext is one loop's server context: its connections, the lists of
// those that hold no request (idle between requests, or silent since they
// connected) and the shedding of them, its block pool and scratch buffer,
// the access-log lines of a turn (written together at the turn's end), and
// per-loop objects of the handlers (the file server's cache). Every
// connection of the loop reaches it; only the loop's thread uses it, but
// for the counts said to be readable from any thread.
class LoopContext {
 public:
  // Member is what the context holds of a connection: Abort closes it at
  // once (the context's teardown), Shed closes one that holds no request.
  class Member {
   public:
    virtual void Abort() noexcept = 0;
    virtual void Shed() noexcept = 0;

   protected:
    ~Member() = default;

   private:
    friend class LoopContext;
    Member* prev_ = nullptr;
    Member* next_ = nullptr;
    Member* shedPrev_ = nullptr;
    Member* shedNext_ = nullptr;
    bool sheddable_ = false;
    uint64_t since_ = 0;  // when it was marked, in the loop's ms
  };

  // A connection marked sheddable this recently is not shed: the one whose
  // accept asked for room must not be the one that makes it.
  static constexpr uint64_t kShedGraceMs = 50;

  explicit LoopContext(EventLoop& loop);
  // ~LoopContext closes every connection still open and lets the loop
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

  // MarkSheddable puts `m` at the end of the list of connections holding
  // no request; MarkBusy takes it off. Both may be called again
  // harmlessly.
  void MarkSheddable(Member& m);
  void MarkBusy(Member& m);
  // Shed closes up to `n` of the connections that have held no request
  // longest (for kShedGraceMs at least) and returns how many; sheddable is how many there are (any
  // thread).
  size_t Shed(size_t n);
  size_t sheddable() const {
    return sheddable_.load(std::memory_order_relaxed);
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
  BlockPool pool_;
  std::unique_ptr<char[]> scratch_;
  Member* head_ = nullptr;
  Member* shedHead_ = nullptr;
  Member* shedTail_ = nullptr;
  std::atomic<size_t> connections_{0};
  std::atomic<size_t> sheddable_{0};
  std::unordered_map<const void*, std::unique_ptr<LocalBase>> locals_;
  uv_timer_t poolTick_;
};

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_LOOP_CONTEXT_H_
