/*
 * Keeps one doubling pause under a mutex, so further failures during it do not lengthen it.
 */
#include "http/accept_backoff.h"

#include <algorithm>

namespace orvanta::http {

std::pair<AcceptBackoff::Clock::time_point, std::chrono::milliseconds>
AcceptBackoff::Failed(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (now < until_) {
    return {until_, std::chrono::milliseconds(0)};
  }
  // Failures in a row give 5, 10, 20 and so on to 640 ms, then 1000.
  pause_ = pause_ == std::chrono::milliseconds(0) ? kFirst
                                                  : std::min(pause_ * 2, kLast);
  until_ = now + pause_;
  return {until_, pause_};
}

void AcceptBackoff::Succeeded() {
  std::lock_guard<std::mutex> lock(mu_);
  pause_ = std::chrono::milliseconds(0);
  // Otherwise a failure before the old deadline would start no new pause.
  until_ = {};
}

}  // namespace orvanta::http
