#include "metrics/metrics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/process.h"

namespace orvanta::metrics {

namespace {

// Codes 100-599 each have a slot; the last slot holds every other code.
constexpr int kFirstCode = 100;
constexpr size_t kCodeSlots = 500 + 1;

enum Event : size_t {
  kOpened,
  kClosed,
  kBudgetRefusals,
  kReclaimed,
  kShed,
  kAcceptErrors,
  kEntered,  // requests into the service's handler
  kLeft,     // and out of it
  kEvents
};

using Counter = std::atomic<uint64_t>;

// Block is one thread's counters. Only its thread writes them (a plain load
// and store, no read-modify-write: nobody else adds), the scrape reads them
// at any time; relaxed order is enough, as every value is a count of its
// own. Aligned so that two threads' blocks share no cache line.
struct alignas(64) Block {
  std::array<std::array<Counter, kCodeSlots>, kRoutes> requests{};
  std::array<std::array<Counter, kVerdicts>, kAlgorithms> verifications{};
  // Per route: the count of each bucket alone (the last one past 15 s),
  // made cumulative when rendered; and the sum of the durations in ns.
  std::array<std::array<Counter, kBuckets + 1>, kRoutes> buckets{};
  std::array<Counter, kRoutes> durationNs{};
  // The same per algorithm, for verify requests that reached a verifier.
  std::array<std::array<Counter, kBuckets + 1>, kAlgorithms> algorithmBuckets{};
  std::array<Counter, kAlgorithms> algorithmNs{};
  // Per algorithm: key-cache hits, then misses.
  std::array<std::array<Counter, 2>, kAlgorithms> keyLookups{};
  std::array<Counter, kEvents> events{};
};

void Add(Counter& c, uint64_t n = 1) {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

uint64_t Get(const Counter& c) { return c.load(std::memory_order_relaxed); }

struct Gauge {
  std::string name;
  std::string help;
  std::function<double()> read;
};

// Registry holds every block ever claimed and the gauges. Its lock is taken
// when a thread counts for the first time, when a thread ends, and by a
// scrape: never on the path of a count. Blocks live until the process ends;
// a thread's block goes back to `free` when it ends and the next new thread
// counts on in it, so the sums never go down.
struct Registry {
  std::mutex mu;
  std::vector<Block*> all;
  std::vector<Block*> free;
  std::vector<Gauge> gauges;
};

Registry& TheRegistry() {
  // Never destroyed: threads may count while the process exits.
  static Registry* r = new Registry;
  return *r;
}

thread_local Block* tBlock = nullptr;
thread_local bool tEnded = false;
thread_local Route tRoute = Route::kFiles;
// The algorithm of the verification this thread's request counted, or -1.
thread_local int tAlgorithm = -1;

// Holder gives the thread's block back when the thread ends.
struct Holder {
  ~Holder() {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    r.free.push_back(tBlock);
    tBlock = nullptr;
    tEnded = true;
  }
};

// A thread that counts while its thread-local objects are being destroyed
// (after its block went back to the free list) counts into this block,
// which no scrape reads: such late counts are dropped rather than written
// into a block that another thread may own by then.
Block& Discarded() {
  static Block* b = new Block;
  return *b;
}

Block& Claim() {
  if (tEnded) {
    return Discarded();
  }
  Registry& r = TheRegistry();
  {
    std::lock_guard lock(r.mu);
    if (!r.free.empty()) {
      tBlock = r.free.back();
      r.free.pop_back();
    } else {
      tBlock = new Block;
      r.all.push_back(tBlock);
    }
  }
  thread_local Holder holder;
  return *tBlock;
}

Block& Mine() {
  if (tBlock != nullptr) [[likely]] {
    return *tBlock;
  }
  return Claim();
}

size_t CodeSlot(int code) {
  if (code < kFirstCode || code >= kFirstCode + 500) {
    return kCodeSlots - 1;
  }
  return static_cast<size_t>(code - kFirstCode);
}

size_t BucketOf(std::chrono::nanoseconds elapsed) {
  const int64_t ns = elapsed.count();
  return static_cast<size_t>(std::lower_bound(std::begin(kDurationBounds),
                                              std::end(kDurationBounds), ns) -
                             std::begin(kDurationBounds));
}

constexpr std::string_view kRouteNames[kRoutes] = {"verify", "health", "files",
                                                   "preflight", "refused"};
constexpr std::string_view kAlgorithmNames[kAlgorithms] = {"ecdsa", "ml-dsa65"};
constexpr std::string_view kVerdictNames[kVerdicts] = {"valid", "invalid",
                                                       "error"};

// Sums is every block added up, read once per scrape.
struct Sums {
  std::array<std::array<uint64_t, kCodeSlots>, kRoutes> requests{};
  std::array<std::array<uint64_t, kVerdicts>, kAlgorithms> verifications{};
  std::array<std::array<uint64_t, kBuckets + 1>, kRoutes> buckets{};
  std::array<uint64_t, kRoutes> durationNs{};
  std::array<std::array<uint64_t, kBuckets + 1>, kAlgorithms>
      algorithmBuckets{};
  std::array<uint64_t, kAlgorithms> algorithmNs{};
  std::array<std::array<uint64_t, 2>, kAlgorithms> keyLookups{};
  std::array<uint64_t, kEvents> events{};
};

void AddUp(const Block& b, Sums& s) {
  for (size_t r = 0; r < kRoutes; ++r) {
    for (size_t c = 0; c < kCodeSlots; ++c) {
      s.requests[r][c] += Get(b.requests[r][c]);
    }
    for (size_t k = 0; k <= kBuckets; ++k) {
      s.buckets[r][k] += Get(b.buckets[r][k]);
    }
    s.durationNs[r] += Get(b.durationNs[r]);
  }
  for (size_t a = 0; a < kAlgorithms; ++a) {
    for (size_t v = 0; v < kVerdicts; ++v) {
      s.verifications[a][v] += Get(b.verifications[a][v]);
    }
    for (size_t k = 0; k <= kBuckets; ++k) {
      s.algorithmBuckets[a][k] += Get(b.algorithmBuckets[a][k]);
    }
    s.algorithmNs[a] += Get(b.algorithmNs[a]);
    s.keyLookups[a][0] += Get(b.keyLookups[a][0]);
    s.keyLookups[a][1] += Get(b.keyLookups[a][1]);
  }
  // Closed before opened (and left before entered), so that a connection
  // closed during the scrape is not counted closed but never opened.
  s.events[kClosed] += Get(b.events[kClosed]);
  s.events[kLeft] += Get(b.events[kLeft]);
  for (size_t e = 0; e < kEvents; ++e) {
    if (e != kClosed && e != kLeft) {
      s.events[e] += Get(b.events[e]);
    }
  }
}

void AppendNumber(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendNumber(std::string& out, double v) {
  if (v != v) {
    out += "NaN";
    return;
  }
  if (v == std::numeric_limits<double>::infinity()) {
    out += "+Inf";
    return;
  }
  if (v == -std::numeric_limits<double>::infinity()) {
    out += "-Inf";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// AppendHelp writes the HELP and TYPE lines; HELP text escapes "\" and
// line feeds.
void AppendHelp(std::string& out, std::string_view name, std::string_view help,
                std::string_view type) {
  out.append("# HELP ").append(name).append(" ");
  for (const char ch : help) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  out.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

void AppendCounter(std::string& out, std::string_view name,
                   std::string_view help, uint64_t value) {
  AppendHelp(out, name, help, "counter");
  out.append(name).append(" ");
  AppendNumber(out, value);
  out += '\n';
}

// BoundText is a bucket's "le" label: its bound in seconds, in decimals
// ("0.00005", "2.5", "15"), as the usual client libraries write it.
std::string BoundText(int64_t ns) {
  std::string s;
  AppendNumber(s, static_cast<uint64_t>(ns / 1'000'000'000));
  std::string frac = std::to_string(ns % 1'000'000'000);
  frac.insert(0, 9 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') {
    frac.pop_back();
  }
  if (!frac.empty()) {
    s.append(".").append(frac);
  }
  return s;
}

using Buckets = std::array<uint64_t, kBuckets + 1>;

uint64_t Total(const Buckets& buckets) {
  uint64_t n = 0;
  for (const uint64_t b : buckets) {
    n += b;
  }
  return n;
}

// AppendHistogram writes one histogram's series under `label` ("route=
// \"verify\""): the buckets made cumulative, the sum in seconds, the count.
void AppendHistogram(std::string& out, std::string_view name,
                     const std::string& label, const Buckets& buckets,
                     uint64_t sumNs) {
  uint64_t cumulative = 0;
  for (size_t k = 0; k <= kBuckets; ++k) {
    cumulative += buckets[k];
    out.append(name)
        .append("_bucket{")
        .append(label)
        .append(",le=\"")
        .append(k < kBuckets ? BoundText(kDurationBounds[k]) : "+Inf")
        .append("\"} ");
    AppendNumber(out, cumulative);
    out += '\n';
  }
  out.append(name).append("_sum{").append(label).append("} ");
  AppendNumber(out, static_cast<double>(sumNs) / 1e9);
  out.append("\n").append(name).append("_count{").append(label).append("} ");
  AppendNumber(out, cumulative);
  out += '\n';
}

bool IsMetricName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const char ch = name[i];
    const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                        ch == '_' || ch == ':';
    if (!letter && !(i > 0 && ch >= '0' && ch <= '9')) {
      return false;
    }
  }
  return true;
}

}  // namespace

void CountRequest(Route route, int code) {
  Add(Mine().requests[static_cast<size_t>(route)][CodeSlot(code)]);
}

void ObserveDuration(Route route, std::chrono::nanoseconds elapsed) {
  Block& b = Mine();
  const auto r = static_cast<size_t>(route);
  const size_t bucket = BucketOf(elapsed);
  const auto ns = static_cast<uint64_t>(std::max<int64_t>(0, elapsed.count()));
  Add(b.buckets[r][bucket]);
  Add(b.durationNs[r], ns);
  if (route == Route::kVerify && tAlgorithm >= 0) {
    const auto a = static_cast<size_t>(std::exchange(tAlgorithm, -1));
    Add(b.algorithmBuckets[a][bucket]);
    Add(b.algorithmNs[a], ns);
  }
}

void CountVerification(Algorithm algorithm, Verdict verdict) {
  Add(Mine().verifications[static_cast<size_t>(algorithm)]
                          [static_cast<size_t>(verdict)]);
  tAlgorithm = static_cast<int>(algorithm);
}

void CountKeyLookup(Algorithm algorithm, bool hit) {
  Add(Mine().keyLookups[static_cast<size_t>(algorithm)][hit ? 0 : 1]);
}

void RequestEntered() { Add(Mine().events[kEntered]); }
void RequestLeft() { Add(Mine().events[kLeft]); }

void CountRefusal(int code) { CountRequest(Route::kRefused, code); }

void CountConnectionOpened() { Add(Mine().events[kOpened]); }
void CountConnectionClosed() { Add(Mine().events[kClosed]); }
void CountBudgetRefusal() { Add(Mine().events[kBudgetRefusals]); }
void CountReclaimed() { Add(Mine().events[kReclaimed]); }
void CountShed() { Add(Mine().events[kShed]); }
void CountAcceptError() { Add(Mine().events[kAcceptErrors]); }

void NoteRoute(Route route) {
  tRoute = route;
  tAlgorithm = -1;
}

Route TakeRoute() { return std::exchange(tRoute, Route::kFiles); }

bool RegisterGauge(std::string name, std::string help,
                   std::function<double()> read) {
  if (!IsMetricName(name) || !read) {
    return false;
  }
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  for (Gauge& g : r.gauges) {
    if (g.name == name) {
      g.help = std::move(help);
      g.read = std::move(read);
      return true;
    }
  }
  r.gauges.push_back(Gauge{std::move(name), std::move(help), std::move(read)});
  return true;
}

std::string Render() {
  Registry& reg = TheRegistry();
  // The sums are large (some 20 KB); one per thread that scrapes.
  thread_local Sums s;
  s = Sums{};
  std::vector<Gauge> gauges;
  {
    std::lock_guard lock(reg.mu);
    for (const Block* b : reg.all) {
      AddUp(*b, s);
    }
    gauges = reg.gauges;
  }

  std::string out;
  out.reserve(8192);
  AppendHelp(out, "orvanta_http_requests_total",
             "Requests answered, by route (verify, health, files; preflight "
             "for CORS pre-flights, refused for the HTTP layer's own "
             "answers) and status code.",
             "counter");
  for (size_t r = 0; r < kRoutes; ++r) {
    for (size_t c = 0; c < kCodeSlots; ++c) {
      if (s.requests[r][c] == 0) {
        continue;
      }
      out.append("orvanta_http_requests_total{route=\"")
          .append(kRouteNames[r])
          .append("\",code=\"");
      if (c == kCodeSlots - 1) {
        out += "other";
      } else {
        AppendNumber(out, static_cast<uint64_t>(kFirstCode + c));
      }
      out += "\"} ";
      AppendNumber(out, s.requests[r][c]);
      out += '\n';
    }
  }

  AppendHelp(out, "orvanta_verifications_total",
             "Verifications answered, by algorithm and result (error: the "
             "texts could not be decoded).",
             "counter");
  for (size_t a = 0; a < kAlgorithms; ++a) {
    for (size_t v = 0; v < kVerdicts; ++v) {
      out.append("orvanta_verifications_total{algorithm=\"")
          .append(kAlgorithmNames[a])
          .append("\",result=\"")
          .append(kVerdictNames[v])
          .append("\"} ");
      AppendNumber(out, s.verifications[a][v]);
      out += '\n';
    }
  }

  AppendHelp(out, "orvanta_request_duration_seconds",
             "Time from a request's header to its answer, as in the access "
             "log, by route.",
             "histogram");
  for (size_t r = 0; r < kRoutes; ++r) {
    // The three routes the access log times always; the others if any.
    if (r > static_cast<size_t>(Route::kFiles) && Total(s.buckets[r]) == 0) {
      continue;
    }
    AppendHistogram(out, "orvanta_request_duration_seconds",
                    std::string("route=\"").append(kRouteNames[r]) + "\"",
                    s.buckets[r], s.durationNs[r]);
  }
  AppendHelp(out, "orvanta_verify_duration_seconds",
             "Time from a verify request's header to its answer, by the "
             "algorithm it named (requests that reached a verifier).",
             "histogram");
  for (size_t a = 0; a < kAlgorithms; ++a) {
    AppendHistogram(
        out, "orvanta_verify_duration_seconds",
        std::string("algorithm=\"").append(kAlgorithmNames[a]) + "\"",
        s.algorithmBuckets[a], s.algorithmNs[a]);
  }

  AppendHelp(out, "orvanta_key_cache_hits_total",
             "Public keys found in the verifier's key cache, by algorithm.",
             "counter");
  for (size_t a = 0; a < kAlgorithms; ++a) {
    out.append("orvanta_key_cache_hits_total{algorithm=\"")
        .append(kAlgorithmNames[a])
        .append("\"} ");
    AppendNumber(out, s.keyLookups[a][0]);
    out += '\n';
  }
  AppendHelp(out, "orvanta_key_cache_misses_total",
             "Public keys not found in the verifier's key cache (decoded or "
             "expanded again), by algorithm.",
             "counter");
  for (size_t a = 0; a < kAlgorithms; ++a) {
    out.append("orvanta_key_cache_misses_total{algorithm=\"")
        .append(kAlgorithmNames[a])
        .append("\"} ");
    AppendNumber(out, s.keyLookups[a][1]);
    out += '\n';
  }

  AppendHelp(out, "orvanta_connections_open", "Connections open now.", "gauge");
  out += "orvanta_connections_open ";
  const uint64_t opened = s.events[kOpened];
  const uint64_t closed = s.events[kClosed];
  AppendNumber(out, opened > closed ? opened - closed : 0);
  out += '\n';
  AppendCounter(out, "orvanta_connections_accepted_total",
                "Connections accepted.", opened);
  AppendHelp(out, "orvanta_http_requests_in_flight",
             "Requests inside the service's handler now.", "gauge");
  out += "orvanta_http_requests_in_flight ";
  const uint64_t entered = s.events[kEntered];
  const uint64_t left = s.events[kLeft];
  AppendNumber(out, entered > left ? entered - left : 0);
  out += '\n';
  AppendCounter(out, "orvanta_budget_refusals_total",
                "Requests refused because the memory budget was spent.",
                s.events[kBudgetRefusals]);
  AppendCounter(out, "orvanta_reclaimed_holders_total",
                "Holders whose memory was taken back for the budget.",
                s.events[kReclaimed]);
  AppendCounter(out, "orvanta_shed_connections_total",
                "Idle connections closed to make room for new ones.",
                s.events[kShed]);
  AppendCounter(out, "orvanta_accept_errors_total",
                "Failed accepts of new connections.", s.events[kAcceptErrors]);

  for (const Gauge& g : gauges) {
    AppendHelp(out, g.name, g.help, "gauge");
    out.append(g.name).append(" ");
    AppendNumber(out, g.read());
    out += '\n';
  }
  AppendProcessMetrics(out);
  return out;
}

}  // namespace orvanta::metrics
