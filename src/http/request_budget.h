#ifndef ORVANTA_HTTP_REQUEST_BUDGET_H_
#define ORVANTA_HTTP_REQUEST_BUDGET_H_

#include <atomic>
#include <cstddef>

namespace orvanta::http {

// RequestBudget counts the bytes held for requests in progress, shared by
// every event loop: header bytes beyond a connection's first small read
// buffer and every body byte held for a handler. Room is taken as bytes
// arrive and given back when the request ends. Its last `reserve` bytes go
// only to ordinary requests (those holding at most kOrdinaryBytes), so a
// health check or a verify of a few kilobytes gets room while large
// uploads have spent the rest. One atomic counter: no lock.
class RequestBudget {
 public:
  // The most an ordinary request holds: an ML-DSA-65 verify body of about
  // 7 KB with room to spare.
  static constexpr size_t kOrdinaryBytes = 32 * 1024;

  RequestBudget(size_t limit, size_t reserve)
      : limit_(limit), reserve_(reserve < limit ? reserve : limit) {}

  // TryTake takes `n` bytes for a request that will then hold `held` bytes
  // in all. False, and nothing taken, when the budget cannot give them.
  [[nodiscard]] bool TryTake(size_t n, size_t held);
  // Give returns `n` bytes taken before.
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

  // Process is the budget of this process: 96 MiB, or a quarter of the
  // memory limit of the process's cgroup when that is smaller; an eighth of
  // it kept for ordinary requests.
  static RequestBudget& Process();

 private:
  std::atomic<size_t> used_{0};
  const size_t limit_;
  const size_t reserve_;
};

// ProcessBudgetLimit is the size Process() uses: `fixed`, or a quarter of
// `cgroupLimit` when one is set (above 0) and that is smaller.
size_t ProcessBudgetLimit(size_t fixed, size_t cgroupLimit);

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_REQUEST_BUDGET_H_
