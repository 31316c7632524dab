#ifndef ORVANTA_HANDLERS_ECDSA_BATCH_H_
#define ORVANTA_HANDLERS_ECDSA_BATCH_H_

// One loop's batch of ECDSA verifications: the jobs of a turn, verified
// together once the turn's I/O is done.

#include <uv.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "http/event_loop.h"
#include "http/http.h"
#include "http/loop_context.h"
#include "signature/ecdsa/batch.h"

namespace orvanta::handlers {

// ECDSABatch gathers the ECDSA jobs that the requests of one loop hand it
// during a turn and, when the turn's I/O callbacks are done (a libuv check
// handle), verifies them together (ecdsa::VerifyBatch) without waiting for
// more. Each job's request then gets its verdict, in the order the jobs
// came. A job added while the verdicts go out (the next request of a
// connection, served meanwhile) waits for the next turn, which then does
// not block. A session that closes while its job waits takes only that job
// with it (Deferral::Holder::Drop). Only the loop's thread uses it.
class ECDSABatch {
 public:
  // Answer answers the request `later` holds with the verdict `valid`.
  using Answer = void (*)(http::Deferral& later, bool valid);

  explicit ECDSABatch(http::EventLoop& loop);
  // ~ECDSABatch forgets what still waits (nothing, once the loop's
  // sessions are closed); its handles finish closing with the loop.
  ~ECDSABatch();
  ECDSABatch(const ECDSABatch&) = delete;
  ECDSABatch& operator=(const ECDSABatch&) = delete;

  // Of returns the batch of the loop `context` serves, made on first use.
  static ECDSABatch& Of(http::LoopContext& context);

  // Add queues `job`: `later` is held (Deferral::Hold) until `answer` is
  // called with the job's verdict, at the end of this turn's I/O, or of the
  // next turn for a job added after it. A failed allocation throws before
  // anything is queued.
  void Add(const signature::ecdsa::EcdsaJob& job, http::Deferral& later,
           Answer answer);

  // waiting is the number of jobs queued and not yet verified.
  size_t waiting() const { return pending_.size; }

 private:
  struct Entry;
  struct List {
    Entry* head = nullptr;
    Entry* tail = nullptr;
    size_t size = 0;
  };
  struct Handles;

  static void Append(List& list, Entry& e);
  static void Unlink(Entry& e);
  void Recycle(Entry& e);
  void Remove(Entry& e);
  void Trim(size_t size);
  void Run();

  Handles* handles_;       // closed, and freed, after the batch
  List pending_;           // the turn's jobs, in the order they came
  List running_;           // the jobs whose verdicts are going out
  Entry* free_ = nullptr;  // entries kept for the next jobs
  size_t freeCount_ = 0;
  std::vector<signature::ecdsa::EcdsaJob> jobs_;
  std::unique_ptr<bool[]> verdicts_;
  size_t verdictRoom_ = 0;
};

}  // namespace orvanta::handlers

#endif  // ORVANTA_HANDLERS_ECDSA_BATCH_H_
