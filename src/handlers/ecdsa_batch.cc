#include "handlers/ecdsa_batch.h"

#include <algorithm>
#include <exception>
#include <span>
#include <string>

#include "util/log.h"

namespace orvanta::handlers {

namespace {

// The key of the batch among a loop's objects.
constexpr char kLocalKey = 0;

// The entries, and the room for jobs, a batch keeps however small its
// turns.
constexpr size_t kKeptEntries = 64;

}  // namespace

// Entry is one queued job, and what holds its request's deferral.
struct ECDSABatch::Entry final : http::Deferral::Holder {
  ECDSABatch* batch = nullptr;
  signature::ecdsa::EcdsaJob job;
  http::Deferral* later = nullptr;
  Answer answer = nullptr;
  List* list = nullptr;  // pending_ or running_; null on the free list
  Entry* prev = nullptr;
  Entry* next = nullptr;
  bool valid = false;  // the verdict, once verified

  void Drop() noexcept override { batch->Remove(*this); }
};

// Handles are the check handle that runs the batch and the idle handle
// that keeps the loop from blocking while jobs wait for a turn's end.
struct ECDSABatch::Handles {
  uv_check_t check;
  uv_idle_t idle;
  int open = 2;
};

ECDSABatch::ECDSABatch(http::EventLoop& loop) : handles_(new Handles) {
  uv_check_init(loop.uv(), &handles_->check);
  handles_->check.data = this;
  uv_idle_init(loop.uv(), &handles_->idle);
  handles_->idle.data = this;
}

ECDSABatch::~ECDSABatch() {
  for (List* list : {&pending_, &running_}) {
    while (Entry* e = list->head) {
      Unlink(*e);
      delete e;
    }
  }
  while (Entry* e = free_) {
    free_ = e->next;
    delete e;
  }
  const auto closed = [](uv_handle_t* h) {
    auto* handles = static_cast<Handles*>(h->data);
    if (--handles->open == 0) {
      delete handles;
    }
  };
  handles_->check.data = handles_;
  handles_->idle.data = handles_;
  uv_close(reinterpret_cast<uv_handle_t*>(&handles_->check), closed);
  uv_close(reinterpret_cast<uv_handle_t*>(&handles_->idle), closed);
}

ECDSABatch& ECDSABatch::Of(http::LoopContext& context) {
  return context.Local<ECDSABatch>(&kLocalKey, context.loop());
}

void ECDSABatch::Add(const signature::ecdsa::EcdsaJob& job,
                     http::Deferral& later, Answer answer) {
  // What the turn's end needs is taken now, growing by doubling: the batch
  // itself allocates nothing, so it cannot fail half way.
  if (jobs_.capacity() < pending_.size + 1) {
    jobs_.reserve(std::max(kKeptEntries, 2 * jobs_.capacity()));
  }
  if (verdictRoom_ < jobs_.capacity()) {
    verdicts_ = std::make_unique_for_overwrite<bool[]>(jobs_.capacity());
    verdictRoom_ = jobs_.capacity();
  }
  Entry* e = free_;
  if (e != nullptr) {
    free_ = e->next;
    --freeCount_;
  } else {
    e = new Entry;
    e->batch = this;
  }
  e->job = job;
  e->later = &later;
  e->answer = answer;
  e->valid = false;
  Append(pending_, *e);
  later.Hold(*e);
  if (pending_.size == 1) {
    // A check handle started now runs before those started earlier, so
    // the answers of this turn come before its log lines are written.
    uv_check_start(&handles_->check, [](uv_check_t* h) {
      try {
        static_cast<ECDSABatch*>(h->data)->Run();
      } catch (const std::exception& e) {
        Log(std::string("http: panic in loop work: ") + e.what());
      } catch (...) {
        Log("http: panic in loop work: unknown exception");
      }
    });
    // A job added after this turn's check (by deferred work) must not wait
    // for the loop's next event: the next turn does not block.
    uv_idle_start(&handles_->idle, [](uv_idle_t*) {});
  }
}

void ECDSABatch::Append(List& list, Entry& e) {
  e.list = &list;
  e.prev = list.tail;
  e.next = nullptr;
  if (list.tail != nullptr) {
    list.tail->next = &e;
  } else {
    list.head = &e;
  }
  list.tail = &e;
  ++list.size;
}

void ECDSABatch::Unlink(Entry& e) {
  List& list = *e.list;
  if (e.prev != nullptr) {
    e.prev->next = e.next;
  } else {
    list.head = e.next;
  }
  if (e.next != nullptr) {
    e.next->prev = e.prev;
  } else {
    list.tail = e.prev;
  }
  --list.size;
  e.list = nullptr;
  e.prev = nullptr;
  e.next = nullptr;
}

void ECDSABatch::Recycle(Entry& e) {
  e.later = nullptr;
  e.next = free_;
  free_ = &e;
  ++freeCount_;
}

// Trim gives back what a past wave of jobs left, once a turn's batch of
// `size` jobs has gone out: entries past twice that (and a few), and the
// room for jobs and verdicts when it is four times too large.
void ECDSABatch::Trim(size_t size) {
  while (freeCount_ > kKeptEntries + 2 * size) {
    Entry* e = free_;
    free_ = e->next;
    --freeCount_;
    delete e;
  }
  if (pending_.size == 0 && jobs_.capacity() > kKeptEntries + 4 * size) {
    std::vector<signature::ecdsa::EcdsaJob>().swap(jobs_);
    verdicts_.reset();
    verdictRoom_ = 0;
  }
}

// Remove takes out a job whose session has closed: if it has not been
// verified yet it never is, and its verdict goes nowhere.
void ECDSABatch::Remove(Entry& e) {
  if (e.list == nullptr) {
    return;
  }
  Unlink(e);
  Recycle(e);
}

// Run verifies the jobs of the turn, then answers their requests in order.
void ECDSABatch::Run() {
  if (pending_.size == 0) {
    uv_check_stop(&handles_->check);
    uv_idle_stop(&handles_->idle);
    return;
  }
  // What is added from here on is the next turn's.
  running_ = pending_;
  pending_ = List{};
  jobs_.clear();
  for (Entry* e = running_.head; e != nullptr; e = e->next) {
    e->list = &running_;
    jobs_.push_back(e->job);
  }
  signature::ecdsa::VerifyBatch(jobs_,
                                std::span<bool>(verdicts_.get(), jobs_.size()));
  const size_t size = jobs_.size();
  size_t i = 0;
  for (Entry* e = running_.head; e != nullptr; e = e->next) {
    e->valid = verdicts_[i++];
  }
  // An answer may close another waiting session (its Drop takes it out of
  // running_) or add the next job of its own connection (to pending_).
  while (Entry* e = running_.head) {
    Unlink(*e);
    http::Deferral& later = *e->later;
    const Answer answer = e->answer;
    const bool valid = e->valid;
    Recycle(*e);
    answer(later, valid);
  }
  Trim(size);
  if (pending_.size == 0) {
    uv_check_stop(&handles_->check);
    uv_idle_stop(&handles_->idle);
  }
}

}  // namespace orvanta::handlers
