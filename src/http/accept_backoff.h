#ifndef ORVANTA_HTTP_ACCEPT_BACKOFF_H_
#define ORVANTA_HTTP_ACCEPT_BACKOFF_H_

// The pause after transient accept failures, shared by every loop's acceptor.

#include <chrono>
#include <mutex>
#include <utility>

namespace orvanta::http {

// AcceptBackoff is the pause after transient accept failures, one for the
// whole process: what fails (descriptors, memory) is the process's, so
// every loop's acceptor waits out the same pause and one line is logged per
// pause, not one per loop. The pause is kFirst after the first failure,
// then doubles with each failure in a row, up to kLast. Any thread may call
// it.
class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kLast{1000};

  // Failed returns when to try again, and the pause to log: the next pause
  // when none is in force at `now`, else zero (another acceptor logged it).
  std::pair<Clock::time_point, std::chrono::milliseconds> Failed(
      Clock::time_point now = Clock::now());

  // Succeeded starts the pauses over. Only an acceptor whose accept
  // succeeds after a pause of its own calls it: another one may have taken
  // its connection just before the failure that began the pauses.
  void Succeeded();

 private:
  std::mutex mu_;
  std::chrono::milliseconds pause_{0};
  Clock::time_point until_;
};

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_ACCEPT_BACKOFF_H_
