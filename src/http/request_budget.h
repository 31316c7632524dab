#ifndef ORVANTA_HTTP_REQUEST_BUDGET_H_
#define ORVANTA_HTTP_REQUEST_BUDGET_H_

// The process-wide budget of bytes held for requests in progress.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orvanta::http {

// The most an ordinary request holds in all: an ML-DSA-65 verify of about
// 7 KB with room to spare, a health check, a file's request.
inline constexpr size_t kOrdinaryRequestBytes = 32 * 1024;

// RequestNeed is what one request will hold in all, as far as the
// connection knows it: the bytes of its header so far plus what its
// Content-Length announces. While the header is still arriving nothing
// more is known, and nothing is known of a chunked body.
struct RequestNeed {
  bool headerDone = false;  // the header is complete and `whole` is known
  size_t whole = 0;

  // ordinary is true for a request that may use the budget's reserve: its
  // header is complete and its whole need is small.
  bool ordinary() const { return headerDone && whole <= kOrdinaryRequestBytes; }
};

// RequestBudget counts the bytes held for requests in progress, shared by
// every event loop: header bytes beyond a connection's first small read
// buffer and every body byte held for a handler. Room is taken as bytes
// arrive and given back when the request ends (BudgetedBlock does both).
// Its last `reserve` bytes go only to ordinary requests (RequestNeed), so a
// health check or a verify of a few kilobytes gets room while uploads and
// headers still arriving have spent the rest, whatever size the holders
// make themselves. Atomic counters: no lock.
//
// A refusal is how every loop learns that the budget is spent: refused()
// grows by what each refused request wanted, and each loop's Reclaimer
// reads it on its timer (see reclaim.h).
class RequestBudget {
 public:
  static constexpr size_t kOrdinaryBytes = kOrdinaryRequestBytes;

  // A reserve larger than `limit` is cut to it.
  RequestBudget(size_t limit, size_t reserve)
      : limit_(limit), reserve_(reserve < limit ? reserve : limit) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // TryTake takes `n` bytes for a request whose need is `need`: up to the
  // whole limit for an ordinary request, up to the limit less the reserve
  // for any other. False, with nothing taken and the refusal counted in
  // refused(), when the budget cannot give them.
  [[nodiscard]] bool TryTake(size_t n, const RequestNeed& need);
  // Give returns `n` bytes taken before.
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }
  size_t reserve() const { return reserve_; }
  // spent is true once only the reserve is left: a request that is not
  // ordinary gets nothing more.
  bool spent() const { return used() >= limit_ - reserve_; }
  // refused is the sum, since the start, of what refused requests wanted:
  // the bytes asked, or a whole need when it is known and larger. A loop
  // that sees it grow knows the budget was spent on some loop.
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

  // kProcessLimit is the process's budget where no cgroup limits it more.
  static constexpr size_t kProcessLimit = 96 << 20;

  // Process is the budget of this process: 96 MiB, or a quarter of the
  // memory limit of the process's cgroup when that is smaller; an eighth of
  // it kept for ordinary requests. Made on its first call, which reads the
  // cgroup's limit then.
  static RequestBudget& Process();

 private:
  std::atomic<size_t> used_{0};
  std::atomic<uint64_t> refused_{0};
  const size_t limit_;
  const size_t reserve_;
};

// ProcessBudgetLimit is the size Process() uses: `fixed`, or a quarter of
// `cgroupLimit` when one is set (above 0) and that is smaller.
size_t ProcessBudgetLimit(size_t fixed, size_t cgroupLimit);

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_REQUEST_BUDGET_H_
