#include "http/reclaim.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "http/block_pool.h"

namespace orvanta::http {

int64_t SendRate::IndexOf(Clock::time_point t) {
  return t.time_since_epoch() / kSlot;
}

void SendRate::Start(Clock::time_point now) {
  since_ = now;
  last_ = now;
  slots_.fill(Slot{});
}

void SendRate::Add(size_t n, Clock::time_point now) {
  const int64_t index = IndexOf(now);
  Slot& slot = slots_[static_cast<size_t>(index) % kSlots];
  if (slot.index != index) {
    slot = Slot{index, 0};
  }
  slot.bytes += n;
  last_ = now;
}

double SendRate::BytesPerSecond(Clock::time_point now,
                                Clock::duration most) const {
  const int64_t index = IndexOf(now);
  const int64_t oldest = index - static_cast<int64_t>(kSlots) + 1;
  uint64_t bytes = 0;
  for (const Slot& slot : slots_) {
    if (slot.index >= oldest && slot.index <= index) {
      bytes += slot.bytes;
    }
  }
  // The counted slots begin with the oldest one, or with the request.
  const Clock::time_point from =
      std::max(since_, Clock::time_point(kSlot * oldest));
  if (bytes == 0) {
    return 0;
  }
  // The counted bytes arrived by last_, which lies in the window.
  const Clock::duration credit = std::min<Clock::duration>(now - last_, most);
  const std::chrono::duration<double> span = now - from - credit;
  if (span.count() <= 0) {
    // All of it within the credit: not behind at all.
    return std::numeric_limits<double>::infinity();
  }
  return static_cast<double>(bytes) / span.count();
}

Reclaimer::Reclaimer(RequestBudget& budget, Options options)
    : budget_(budget), opts_(options), refusedSeen_(budget.refused()) {}

Reclaimer::~Reclaimer() {
  while (head_ != nullptr) {
    Untrack(*head_);
  }
}

void Reclaimer::Track(Reclaimable& r, Clock::time_point now) {
  r.rate.Start(now);
  if (r.tracked_) {
    return;
  }
  r.tracked_ = true;
  r.prev_ = nullptr;
  r.next_ = head_;
  if (head_ != nullptr) {
    head_->prev_ = &r;
  }
  head_ = &r;
  ++size_;
}

void Reclaimer::Untrack(Reclaimable& r) {
  if (!r.tracked_) {
    return;
  }
  (r.prev_ != nullptr ? r.prev_->next_ : head_) = r.next_;
  if (r.next_ != nullptr) {
    r.next_->prev_ = r.prev_;
  }
  r.prev_ = nullptr;
  r.next_ = nullptr;
  r.tracked_ = false;
  --size_;
}

namespace {

// Candidate is a request that may be cut, with the rate it is judged by.
struct Candidate {
  double rate;
  Reclaimer::Clock::time_point since;
  Reclaimable* r;
};

// SlowestFirst orders `slow` slowest first; of two as slow, the one that
// has held longer first.
void SlowestFirst(std::vector<Candidate>& slow) {
  std::sort(slow.begin(), slow.end(),
            [](const Candidate& a, const Candidate& b) {
              return a.rate != b.rate ? a.rate < b.rate : a.since < b.since;
            });
}

}  // namespace

std::vector<Reclaimable*> Reclaimer::Choose(Clock::time_point now,
                                            size_t want) const {
  std::vector<Candidate> slow;
  for (Reclaimable* r = head_; r != nullptr; r = r->next_) {
    if (now - r->rate.since() < opts_.judgedAfter || r->heldBytes() == 0) {
      continue;
    }
    const double rate = r->rate.BytesPerSecond(now);
    if (rate < opts_.floorBytesPerSecond) {
      slow.push_back({rate, r->rate.since(), r});
    }
  }
  SlowestFirst(slow);
  std::vector<Reclaimable*> chosen;
  size_t freed = 0;
  for (const Candidate& c : slow) {
    if (freed >= want) {
      break;
    }
    chosen.push_back(c.r);
    freed += c.r->heldBytes();
  }
  return chosen;
}

bool Reclaimer::PressureSlow(const Reclaimable& r,
                             Clock::time_point now) const {
  return r.readingHeader() &&
         now - r.rate.since() >= opts_.pressureJudgedAfter &&
         r.rate.BytesPerSecond(now, Clock::duration::zero()) <
             opts_.pressureFloorBytesPerSecond;
}

std::vector<Reclaimable*> Reclaimer::Slow(Clock::time_point now) const {
  std::vector<Candidate> slow;
  for (Reclaimable* r = head_; r != nullptr; r = r->next_) {
    if (PressureSlow(*r, now)) {
      slow.push_back({r->rate.BytesPerSecond(now, Clock::duration::zero()),
                      r->rate.since(), r});
    }
  }
  SlowestFirst(slow);
  std::vector<Reclaimable*> out;
  out.reserve(slow.size());
  for (const Candidate& c : slow) {
    out.push_back(c.r);
  }
  return out;
}

size_t Reclaimer::CutSlow(size_t n, Clock::time_point now) {
  std::vector<Reclaimable*> slow;
  try {
    slow = Slow(now);
  } catch (const std::bad_alloc&) {
    return 0;  // no memory to choose with: the next look tries again
  }
  size_t cut = 0;
  for (Reclaimable* r : slow) {
    if (cut == n) {
      break;
    }
    Untrack(*r);
    r->Drop();
    ++cut;
  }
  slow_.store(slow.size() - cut, std::memory_order_relaxed);
  return cut;
}

size_t Reclaimer::Tick(Clock::time_point now) {
  // What a loop at the descriptor limit could close, for the acceptors.
  size_t slow = 0;
  for (Reclaimable* r = head_; r != nullptr; r = r->next_) {
    slow += PressureSlow(*r, now) ? 1 : 0;
  }
  slow_.store(slow, std::memory_order_relaxed);
  const uint64_t refused = budget_.refused();
  if (refused != refusedSeen_) {
    pending_ += static_cast<size_t>(refused - refusedSeen_);
    pendingUntil_ = now + kPending;
    refusedSeen_ = refused;
  }
  if (now >= pendingUntil_) {
    pending_ = 0;
  }
  size_t want = pending_;
  // One load of the counter other loops change: the excess is judged on
  // the figure that said the budget was spent.
  const size_t used = budget_.used();
  const size_t open = budget_.limit() - budget_.reserve();
  if (used >= open) {
    // Back below the reserve, with room for one large request besides.
    want += used - open + BlockPool::kClasses.back();
  }
  if (want == 0 || head_ == nullptr) {
    return 0;
  }
  std::vector<Reclaimable*> chosen;
  try {
    chosen = Choose(now, want);
  } catch (const std::bad_alloc&) {
    return 0;  // no memory to choose with now: the next tick tries again
  }
  size_t freed = 0;
  for (Reclaimable* r : chosen) {
    freed += r->heldBytes();
    Untrack(*r);
    r->Reclaim();
  }
  pending_ = freed >= pending_ ? 0 : pending_ - freed;
  return chosen.size();
}

}  // namespace orvanta::http
