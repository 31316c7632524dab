#ifndef ORVANTA_METRICS_METRICS_H_
#define ORVANTA_METRICS_METRICS_H_

// The service's counters: each thread counts into a block of its own, with
// no lock and no shared cache line; a scrape sums every block.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace orvanta::metrics {

// Route is where a request was answered: the two API routes, the static
// file server (everything else the router takes), a CORS pre-flight
// (answered before the router) or the HTTP layer's own refusal (a request it
// would not pass on; it never reaches a handler).
enum class Route : uint8_t { kVerify, kHealth, kFiles, kPreflight, kRefused };
inline constexpr size_t kRoutes = 5;

enum class Algorithm : uint8_t { kECDSA, kMLDSA65 };
inline constexpr size_t kAlgorithms = 2;

// Verdict is a verification's outcome: the signature checked and valid,
// checked and not valid, or the texts could not be decoded.
enum class Verdict : uint8_t { kValid, kInvalid, kError };
inline constexpr size_t kVerdicts = 3;

// CountRequest counts one answer on `route` with status `code`. A code
// outside 100-599 is counted as code "other".
void CountRequest(Route route, int code);

// ObserveDuration adds one request's duration, as the access log gives it,
// to the histogram of `route`; a verify request whose verification was
// counted (CountVerification, since this thread's last NoteRoute) adds it to
// its algorithm's histogram too.
void ObserveDuration(Route route, std::chrono::nanoseconds elapsed);

// CountVerification counts one verification the service answered, and
// notes its algorithm for the request's ObserveDuration.
void CountVerification(Algorithm algorithm, Verdict verdict);

// CountKeyLookup counts one look-up of a public key in a verifier's
// per-loop key cache: found there (`hit`), or not.
void CountKeyLookup(Algorithm algorithm, bool hit);

// RequestEntered and RequestLeft bracket a request inside the service's
// handler, for the gauge of requests in flight.
void RequestEntered();
void RequestLeft();

// CountRefusal counts an answer the HTTP layer gives itself, with status
// `code`: CountRequest(Route::kRefused, code).
void CountRefusal(int code);

// The HTTP layer's events. Opened (accepted) and closed connections make
// the gauge of open connections.
void CountConnectionOpened();
void CountConnectionClosed();
void CountBudgetRefusal();  // a request refused: the memory budget was spent
void CountReclaimed();      // a holder's memory taken back
void CountShed();           // an idle connection closed to make room
void CountAcceptError();    // accept(2) failed

// NoteRoute records, for the request this thread is answering, the route
// that took it: the handlers call it, the access-log layer reads it back
// with TakeRoute, which returns it and resets it to Route::kFiles. It also
// forgets the algorithm CountVerification noted.
void NoteRoute(Route route);
Route TakeRoute();

// RegisterGauge adds a gauge read at each scrape: `read` is called from the
// scraping thread and must be safe to call from any thread. A second gauge
// of the same name replaces the first. Returns false, and registers
// nothing, for a name that is not a metric name ([a-zA-Z_:][a-zA-Z0-9_:]*).
bool RegisterGauge(std::string name, std::string help,
                   std::function<double()> read);

// Render returns every metric in the text exposition format, version 0.0.4,
// summed over all the blocks ever claimed, then the process's own
// (process_*, orvanta_build_info) read from /proc at the call.
std::string Render();

// kDurationBounds are the histogram's upper bounds (inclusive), in
// nanoseconds, from 50 us to 15 s.
inline constexpr int64_t kDurationBounds[] = {
    50'000,        100'000,        250'000,       500'000,       1'000'000,
    2'500'000,     5'000'000,      10'000'000,    25'000'000,    50'000'000,
    100'000'000,   250'000'000,    500'000'000,   1'000'000'000, 2'500'000'000,
    5'000'000'000, 10'000'000'000, 15'000'000'000};
inline constexpr size_t kBuckets = std::size(kDurationBounds);

}  // namespace orvanta::metrics

#endif  // ORVANTA_METRICS_METRICS_H_
