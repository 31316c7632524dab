#ifndef ORVANTA_HTTP_RECLAIM_H_
#define ORVANTA_HTTP_RECLAIM_H_

// Taking the request budget back from the holders that send slowest.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "http/refusal.h"
#include "http/request_budget.h"

namespace orvanta::http {

// The answer to a request whose room is reclaimed: it sent too slowly
// while others waited for the budget.
inline constexpr Refusal kReclaimed{408, "408 Request Timeout"};

// SendRate measures how fast one request's bytes arrive: the bytes of the
// last kWindow, counted in slots of kSlot, over the time they span up to
// the last arrival. A client that paces its writes sends each once its
// bytes are due, so between two writes it is not behind: the time since
// the last arrival, up to kCredit, is not counted against it. Longer
// silence is; a client gains at most a quarter of the window by bursts.
// Fed by the connection, read by the loop's Reclaimer; one thread only.
class SendRate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSlot{250};
  static constexpr size_t kSlots = 8;
  static constexpr auto kWindow = kSlot * kSlots;
  static constexpr auto kCredit = kSlot * 2;

  // Start begins a new request at `now`: what came before is forgotten.
  void Start(Clock::time_point now);
  // Add counts `n` bytes received at `now` (not before the last Start).
  void Add(size_t n, Clock::time_point now);
  // BytesPerSecond is the rate over the last kWindow, or over the time
  // since Start when that is shorter, less the time since the last
  // arrival up to `credit`; 0 with nothing counted.
  double BytesPerSecond(Clock::time_point now,
                        Clock::duration credit = kCredit) const;
  // since is when the request began (the last Start).
  Clock::time_point since() const { return since_; }

 private:
  struct Slot {
    int64_t index = -1;  // which kSlot-long span of time it counts
    uint64_t bytes = 0;
  };
  static int64_t IndexOf(Clock::time_point t);

  Clock::time_point since_;
  Clock::time_point last_;  // the last Add's
  std::array<Slot, kSlots> slots_{};
};

// Reclaimable is a connection reading a request that holds, or may come
// to hold, room of the request budget. The connection derives from it,
// feeds `rate` with every read, and is tracked by its loop's Reclaimer
// while the request is read.
class Reclaimable {
 public:
  Reclaimable() = default;
  Reclaimable(const Reclaimable&) = delete;
  Reclaimable& operator=(const Reclaimable&) = delete;

  // heldBytes is the budget's room the request holds now (its buffers'
  // pooled blocks): what reclaiming it gives back.
  virtual size_t heldBytes() const = 0;
  // Reclaim answers the request kReclaimed (408, Connection: close) and
  // closes the connection, giving back its room. The Reclaimer has
  // stopped tracking it before the call; called on the loop's thread.
  virtual void Reclaim() = 0;
  // readingHeader is true while the request's header is still arriving:
  // only such a request is closed for its descriptor (Reclaimer::CutSlow).
  virtual bool readingHeader() const { return false; }
  // Drop closes the connection at once, without an answer, for its
  // descriptor (see Reclaimer::CutSlow); by default it is Reclaim. The
  // Reclaimer has stopped tracking it before the call.
  virtual void Drop() { Reclaim(); }

  SendRate rate;

 protected:
  ~Reclaimable() = default;

 private:
  friend class Reclaimer;
  Reclaimable* prev_ = nullptr;
  Reclaimable* next_ = nullptr;
  bool tracked_ = false;
};

// Reclaimer is one loop's list of requests being read and the choice,
// under pressure, of those to cut. One per loop thread, no lock.
//
// Pressure is the budget's, process-wide: it is under pressure when only
// its reserve is left (RequestBudget::spent) or when it refused a request
// since this loop last looked, on any loop (RequestBudget::refused grew).
// Each loop's timer calls Tick, which reads both atomics, so a refusal on
// one loop is seen by every loop within one period of its timer. Each loop
// then frees, from its own requests, what was refused since it last
// looked (and what brings the budget back below its reserve), so the
// loops together may free more than was asked, never from a request that
// sends at a fair rate. What a loop could not free yet (its slow requests
// were too young to judge) it still frees for kPending after the refusal,
// so a client that retries after its Retry-After finds the room.
//
// Only requests that have been read for at least `judgedAfter` and whose
// rate is below `floorBytesPerSecond` may be cut, slowest first; a trickle
// of a byte a second is as slow as silence.
//
// Descriptors are the other thing a request holds. When the acceptors find
// the descriptor table full but for its reserve, every connection that
// holds no request has gone and a header trickling in still holds one:
// CutSlow closes requests whose header is still arriving
// (Reclaimable::readingHeader) after at least `pressureJudgedAfter`, at a
// rate below `pressureFloorBytesPerSecond` (far below what any client that
// means to finish sends: a header comes in one segment or a few), slowest
// first, so that new clients are accepted in their place. At so low a
// floor the time since the last arrival counts in full.
class Reclaimer {
 public:
  using Clock = SendRate::Clock;

  struct Options {
    double floorBytesPerSecond = 64 * 1024;
    Clock::duration judgedAfter = std::chrono::seconds(1);
    double pressureFloorBytesPerSecond = 1024;
    Clock::duration pressureJudgedAfter = std::chrono::milliseconds(250);
  };
  static constexpr auto kPending = std::chrono::seconds(2);

  explicit Reclaimer(RequestBudget& budget) : Reclaimer(budget, Options()) {}
  Reclaimer(RequestBudget& budget, Options options);
  Reclaimer(const Reclaimer&) = delete;
  Reclaimer& operator=(const Reclaimer&) = delete;
  ~Reclaimer();

  // Track starts tracking `r` as a request begins at `now` (its first
  // byte), and starts its rate afresh. Tracking it again restarts it.
  void Track(Reclaimable& r, Clock::time_point now);
  // Untrack stops tracking `r`: its request is read whole, refused, or its
  // connection ends. Harmless when `r` is not tracked; must come before `r`
  // is destroyed.
  void Untrack(Reclaimable& r);

  // Tick looks for pressure at `now` and, under it, reclaims (see
  // Reclaimable::Reclaim) what Choose picks. Returns how many requests it
  // cut; 0 without pressure, or when there was no memory to choose with
  // (the next tick tries again). It throws nothing of its own.
  size_t Tick(Clock::time_point now);

  // Choose returns the requests that may be cut at `now`, slowest first,
  // as many as free `want` bytes (all that may be cut when they free
  // less). It changes nothing; it throws std::bad_alloc when memory runs
  // out.
  std::vector<Reclaimable*> Choose(Clock::time_point now, size_t want) const;

  // CutSlow closes (Reclaimable::Drop) up to `n` of the tracked requests
  // that send slower than the pressure floor at `now`, slowest first, and
  // returns how many. It throws nothing of its own.
  size_t CutSlow(size_t n, Clock::time_point now);
  // slow is how many tracked requests sent slower than the pressure floor
  // when the loop last looked (Tick, CutSlow); any thread may read it.
  size_t slow() const { return slow_.load(std::memory_order_relaxed); }

  // size is the number of tracked requests.
  size_t size() const { return size_; }

 private:
  RequestBudget& budget_;
  const Options opts_;
  uint64_t refusedSeen_;  // budget_.refused() when this loop last looked
  size_t pending_ = 0;    // refused bytes not freed yet
  Clock::time_point pendingUntil_;
  // Slow returns the tracked requests under the pressure floor at `now`,
  // slowest first; it throws std::bad_alloc when memory runs out.
  std::vector<Reclaimable*> Slow(Clock::time_point now) const;
  bool PressureSlow(const Reclaimable& r, Clock::time_point now) const;

  Reclaimable* head_ = nullptr;
  size_t size_ = 0;
  std::atomic<size_t> slow_{0};
};

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_RECLAIM_H_
