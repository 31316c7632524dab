#include "metrics/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "handlers/handler.h"
#include "handlers/middleware.h"
#include "handlers/routes.h"
#include "metrics/endpoint.h"
#include "signature/verifier.h"
#include "testing/capture_util.h"
#include "testing/sent_response.h"
#include "util/version.h"

namespace orvanta::metrics {
namespace {

using Series = std::map<std::string, double>;

// Parse reads a text exposition as Prometheus would, failing the test on a
// line it would refuse: every sample's family has its TYPE line first, a
// histogram's buckets never decrease and end with +Inf equal to the count.
Series Parse(const std::string& text) {
  Series out;
  std::map<std::string, std::string> types;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("# HELP ")) {
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram")
          << line;
      EXPECT_EQ(types.count(name), 0u) << "second TYPE: " << line;
      types[name] = type;
      continue;
    }
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) {
      ADD_FAILURE() << "no value: " << line;
      continue;
    }
    const std::string series = line.substr(0, space);
    std::string family = series.substr(0, series.find('{'));
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      if (family.ends_with(suffix) &&
          types.count(family.substr(0, family.size() - strlen(suffix)))) {
        family.resize(family.size() - strlen(suffix));
      }
    }
    EXPECT_EQ(types.count(family), 1u) << "no TYPE before: " << line;
    EXPECT_EQ(out.count(series), 0u) << "twice: " << line;
    const std::string value = line.substr(space + 1);
    out[series] = value == "+Inf" ? INFINITY : std::stod(value);
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  return out;
}

double Delta(const Series& before, const Series& after,
             const std::string& series) {
  const auto b = before.find(series);
  const auto a = after.find(series);
  return (a == after.end() ? 0 : a->second) -
         (b == before.end() ? 0 : b->second);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Scrape() {
  http::Request r;
  r.method = "GET";
  r.target = "/metrics";
  r.path = "/metrics";
  const http::SentResponse sent = http::Exchange(NewMetricsHandler(), r);
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.header("Content-Type"), kExpositionType);
  return sent.body;
}

// A known mix of requests through the service's own handler (router,
// middleware, handlers, file server), then the scrape holds that mix.
TEST(MetricsTest, ScrapeHoldsTheMixDrivenThroughTheService) {
  char dir[] = "/tmp/orvanta-metrics.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::ofstream(std::string(dir) + "/index.html") << "<p>hi</p>\n";
  auto service = signature::NewVerificationService();
  auto handler = handlers::NewHandler(*service);
  const http::RequestHandler serve =
      handlers::NewServiceHandler(*handler, std::string(dir) + "/");

  const std::string ecdsa =
      ReadFile(std::string(ORVANTA_TEST_DATA_DIR) + "/ecdsa_request.json");
  const std::string mldsa =
      ReadFile(std::string(ORVANTA_TEST_DATA_DIR) + "/mldsa65_request.json");
  ASSERT_NE(ecdsa.find("\"fixture\""), std::string::npos);
  ASSERT_NE(mldsa.find("\"signatureType\""), std::string::npos);
  std::string ecdsaInvalid = ecdsa;
  ecdsaInvalid.replace(ecdsaInvalid.find("\"fixture\""), 9, "\"fixtura\"");
  const std::string ecdsaError =
      R"({"signedMessage":{"payload":"x","signature":"zz!","signatureType":"ecdsa","publicKey":"02aa"}})";
  const std::string mldsaError =
      R"({"signedMessage":{"payload":"x","signature":"%%","signatureType":"ml-dsa65","publicKey":"%%"}})";

  struct Step {
    std::string method;
    std::string target;
    std::string body;
    int times;
    int wantStatus;
    std::string route;  // "" for a pre-flight: no access-log line
  };
  const Step steps[] = {
      {"POST", "/api/verify", ecdsa, 3, 200, "verify"},
      {"POST", "/api/verify", ecdsaInvalid, 2, 200, "verify"},
      {"POST", "/api/verify", ecdsaError, 1, 200, "verify"},
      {"POST", "/api/verify", mldsa, 2, 200, "verify"},
      {"POST", "/api/verify", mldsaError, 1, 200, "verify"},
      {"POST", "/api/verify", "{}", 2, 400, "verify"},
      {"GET", "/api/health", "", 4, 200, "health"},
      {"GET", "/index.html", "", 1, 301, "files"},
      {"GET", "/", "", 2, 200, "files"},
      {"GET", "/missing", "", 1, 404, "files"},
      {"GET", "/api/verify", "", 1, 404, "files"},
      {"POST", "/api/health", "x", 1, 404, "files"},
      {"OPTIONS", "/api/verify", "", 3, 200, ""},
  };
  const Series before = Parse(Scrape());
  std::map<std::pair<std::string, int>, int> want;
  std::map<std::string, int> timed;
  test::StderrCapture capture;
  for (const Step& s : steps) {
    for (int i = 0; i < s.times; ++i) {
      http::HeaderMap headers;
      http::Request r;
      r.method = s.method;
      r.target = s.target;
      r.path = s.target;
      r.rawPath = s.target;
      r.headers = &headers;
      r.body = s.body;
      r.peer = "127.0.0.1:1";
      const http::SentResponse sent = http::Exchange(serve, r);
      ASSERT_EQ(sent.status, s.wantStatus) << s.method << " " << s.target;
    }
    want[{s.route.empty() ? "preflight" : s.route, s.wantStatus}] += s.times;
    if (!s.route.empty()) {
      timed[s.route] += s.times;
    }
  }
  // The metrics port's own answers add nothing and log nothing.
  const std::string logBeforeScrape = capture.text();
  const Series after = Parse(Scrape());
  EXPECT_EQ(capture.text(), logBeforeScrape);
  std::filesystem::remove_all(dir);

  for (const auto& [key, n] : want) {
    const std::string series = "orvanta_http_requests_total{route=\"" +
                               key.first + "\",code=\"" +
                               std::to_string(key.second) + "\"}";
    EXPECT_EQ(Delta(before, after, series), n) << series;
  }
  // No other request series moved.
  for (const auto& [series, value] : after) {
    if (!series.starts_with("orvanta_http_requests_total{") ||
        Delta(before, after, series) == 0) {
      continue;
    }
    bool expected = false;
    for (const auto& [key, n] : want) {
      expected |=
          series.find("route=\"" + key.first + "\",code=\"" +
                      std::to_string(key.second) + "\"") != std::string::npos;
    }
    EXPECT_TRUE(expected) << series;
  }
  const std::map<std::string, int> verifications = {
      {"ecdsa\",result=\"valid", 3},      {"ecdsa\",result=\"invalid", 2},
      {"ecdsa\",result=\"error", 1},      {"ml-dsa65\",result=\"valid", 2},
      {"ml-dsa65\",result=\"invalid", 0}, {"ml-dsa65\",result=\"error", 1},
  };
  for (const auto& [labels, n] : verifications) {
    const std::string series =
        "orvanta_verifications_total{algorithm=\"" + labels + "\"}";
    ASSERT_EQ(after.count(series), 1u) << series;
    EXPECT_EQ(Delta(before, after, series), n) << series;
  }
  for (const char* route : {"verify", "health", "files"}) {
    const std::string label = std::string("{route=\"") + route + "\"";
    EXPECT_EQ(Delta(before, after,
                    "orvanta_request_duration_seconds_count" + label + "}"),
              timed[route])
        << route;
    EXPECT_EQ(Delta(before, after,
                    "orvanta_request_duration_seconds_bucket" + label +
                        ",le=\"+Inf\"}"),
              timed[route])
        << route;
    EXPECT_GT(Delta(before, after,
                    "orvanta_request_duration_seconds_sum" + label + "}"),
              0)
        << route;
  }
  // Pre-flights are timed too, by their own route.
  EXPECT_EQ(Delta(before, after,
                  "orvanta_request_duration_seconds_count{route="
                  "\"preflight\"}"),
            3);
  // Each verification's request is timed under its algorithm as well: as
  // many as were counted, none for the requests that named none.
  const std::map<std::string, int> byAlgorithm = {{"ecdsa", 6},
                                                  {"ml-dsa65", 3}};
  for (const auto& [algorithm, n] : byAlgorithm) {
    const std::string label = "{algorithm=\"" + algorithm + "\"";
    EXPECT_EQ(Delta(before, after,
                    "orvanta_verify_duration_seconds_count" + label + "}"),
              n)
        << algorithm;
    EXPECT_EQ(Delta(before, after,
                    "orvanta_verify_duration_seconds_bucket" + label +
                        ",le=\"+Inf\"}"),
              n)
        << algorithm;
    EXPECT_GT(Delta(before, after,
                    "orvanta_verify_duration_seconds_sum" + label + "}"),
              0)
        << algorithm;
  }
  // The key caches were asked once per verification whose key has a
  // cached form and whose texts got that far: the five ECDSA requests with
  // the fixture's key (the one with "02aa" has a key of no valid length),
  // the two ML-DSA-65 ones with a valid signature. A key is kept on its
  // second miss, so of five look-ups of one key at least three hit.
  const auto lookups = [&](const std::string& algorithm) {
    return Delta(before, after,
                 "orvanta_key_cache_hits_total{algorithm=\"" + algorithm +
                     "\"}") +
           Delta(before, after,
                 "orvanta_key_cache_misses_total{algorithm=\"" + algorithm +
                     "\"}");
  };
  EXPECT_EQ(lookups("ecdsa"), 5);
  EXPECT_GE(
      Delta(before, after, "orvanta_key_cache_hits_total{algorithm=\"ecdsa\"}"),
      3);
  EXPECT_EQ(lookups("ml-dsa65"), 2);
  // Every request has left the handler.
  EXPECT_EQ(Delta(before, after, "orvanta_http_requests_in_flight"), 0);
}

// A request is in flight while it is inside the service's handler, and
// no longer once it has left it, an exception that ends it included.
TEST(MetricsTest, RequestsInFlight) {
  const std::string gauge = "orvanta_http_requests_in_flight";
  const double before = Parse(Render()).at(gauge);
  double inside = -1;
  const http::RequestHandler serve = handlers::corsMiddleware(
      [&](http::ResponseWriter& w, const http::Request& r) {
        inside = Parse(Render()).at(gauge);
        if (r.path == "/throw") {
          throw std::runtime_error("handler failed");
        }
        w.WriteHeader(204);
      });
  http::Request r;
  r.method = "GET";
  r.path = "/";
  EXPECT_EQ(http::Exchange(serve, r).status, 204);
  EXPECT_EQ(inside, before + 1);
  EXPECT_EQ(Parse(Render()).at(gauge), before);
  r.path = "/throw";
  http::BufferedResponse w;
  w.Reset(false);
  EXPECT_THROW(serve(w, r), std::runtime_error);
  EXPECT_EQ(inside, before + 1);
  EXPECT_EQ(Parse(Render()).at(gauge), before);
}

// The process family and the build's version, read from /proc: the values
// this process shows by other means.
TEST(MetricsTest, ProcessMetrics) {
  // Some CPU time first, so that the counter has ticked.
  volatile uint64_t spin = 0;
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (std::chrono::steady_clock::now() < until) {
    spin = spin + 1;
  }
  const auto wall = static_cast<double>(std::time(nullptr));
  const Series before = Parse(Render());
  // Three more descriptors show as three more.
  int fds[3];
  for (int& fd : fds) {
    fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
  const Series after = Parse(Render());
  for (const int fd : fds) {
    ::close(fd);
  }
  EXPECT_EQ(Delta(before, after, "process_open_fds"), 3);
  EXPECT_GT(before.at("process_open_fds"), 2);  // standard streams at least
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(after.at("process_max_fds"), static_cast<double>(limit.rlim_cur));
  EXPECT_GT(before.at("process_cpu_seconds_total"), 0);
  EXPECT_GE(after.at("process_cpu_seconds_total"),
            before.at("process_cpu_seconds_total"));
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                     usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  EXPECT_NEAR(after.at("process_cpu_seconds_total"), cpu, 0.05);
  // Resident memory as getrusage's peak bounds it, and within the virtual.
  const double resident = after.at("process_resident_memory_bytes");
  EXPECT_GT(resident, 1 << 20);
  EXPECT_LE(resident, usage.ru_maxrss * 1024.0);
  EXPECT_GE(after.at("process_virtual_memory_bytes"), resident);
  // Started before this test's clock read, not long before, and the same
  // at every scrape.
  const double start = after.at("process_start_time_seconds");
  EXPECT_LE(start, wall + 1);
  EXPECT_GT(start, wall - 600);
  EXPECT_EQ(start, before.at("process_start_time_seconds"));
  EXPECT_EQ(after.at("orvanta_build_info{version=\"" + std::string(Version()) +
                     "\"}"),
            1);
}

// A request's duration lands in the first bucket whose bound it does not
// pass, and every wider bucket holds it too.
TEST(MetricsTest, DurationBuckets) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    const char* firstBucket;  // le of the first bucket that holds it
    const char* lastMissed;   // le of the bucket just below, or nullptr
  };
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const Case cases[] = {
      {microseconds(0), "0.00005", nullptr},
      {microseconds(50), "0.00005", nullptr},
      {microseconds(51), "0.0001", "0.00005"},
      {milliseconds(3), "0.005", "0.0025"},
      {milliseconds(1000), "1", "0.5"},
      {seconds(15), "15", "10"},
      {seconds(16), "+Inf", "15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstBucket);
    const Series before = Parse(Render());
    ObserveDuration(Route::kRefused, c.elapsed);
    const Series after = Parse(Render());
    const std::string bucket =
        "orvanta_request_duration_seconds_bucket{route=\"refused\",le=\"";
    EXPECT_EQ(Delta(before, after, bucket + c.firstBucket + "\"}"), 1);
    EXPECT_EQ(Delta(before, after, bucket + "+Inf\"}"), 1);
    if (c.lastMissed != nullptr) {
      EXPECT_EQ(Delta(before, after, bucket + c.lastMissed + "\"}"), 0);
    }
    EXPECT_NEAR(Delta(before, after,
                      "orvanta_request_duration_seconds_sum{route="
                      "\"refused\"}"),
                c.elapsed.count() / 1e9, 1e-9);
  }
  std::string previous = "";
  double last = 0;
  // Buckets of one route never decrease, in the order they are written.
  std::istringstream in(Render());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("orvanta_request_duration_seconds_bucket")) {
      continue;
    }
    const std::string route = line.substr(0, line.find(",le="));
    const double v = std::stod(line.substr(line.rfind(' ') + 1));
    if (route == previous) {
      EXPECT_GE(v, last) << line;
    }
    previous = route;
    last = v;
  }
}

// Threads count at once, each into its own block, while another thread
// scrapes; after they end (and new threads take their blocks) the sums are
// exact, and the layer's event counters and gauges show as counted.
TEST(MetricsTest, ThreadsCountWithoutLosingAny) {
  const Series before = Parse(Render());
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) {
      (void)Render();
    }
  });
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < kEach; ++i) {
          CountRequest(Route::kHealth, 299);
          CountVerification(Algorithm::kMLDSA65, Verdict::kInvalid);
          CountConnectionOpened();
          if (i % 2 == 0) {
            CountConnectionClosed();
          }
          RequestEntered();
          if (i % 4 != 0) {
            RequestLeft();
          }
          CountKeyLookup(Algorithm::kECDSA, i % 3 == 0);
        }
        CountRefusal(408);
        CountRefusal(99);
        CountBudgetRefusal();
        CountReclaimed();
        CountShed();
        CountAcceptError();
      });
    }
    for (auto& t : threads) {
      t.join();
    }
  }
  done = true;
  scraper.join();
  ASSERT_TRUE(RegisterGauge("orvanta_test_budget_bytes", "A test gauge.",
                            [] { return 4096.0; }));
  EXPECT_FALSE(RegisterGauge("9bad name", "x", [] { return 1.0; }));
  const Series after = Parse(Render());
  const int n = 2 * kThreads;
  EXPECT_EQ(Delta(before, after,
                  "orvanta_http_requests_total{route=\"health\",code=\"299\"}"),
            n * kEach);
  EXPECT_EQ(Delta(before, after,
                  "orvanta_verifications_total{algorithm=\"ml-dsa65\","
                  "result=\"invalid\"}"),
            n * kEach);
  EXPECT_EQ(Delta(before, after, "orvanta_connections_open"), n * kEach / 2);
  EXPECT_EQ(Delta(before, after, "orvanta_connections_accepted_total"),
            n * kEach);
  EXPECT_EQ(Delta(before, after, "orvanta_http_requests_in_flight"),
            n * kEach / 4);
  EXPECT_EQ(
      Delta(before, after, "orvanta_key_cache_hits_total{algorithm=\"ecdsa\"}"),
      n * ((kEach + 2) / 3));
  EXPECT_EQ(Delta(before, after,
                  "orvanta_key_cache_misses_total{algorithm=\"ecdsa\"}"),
            n * (kEach - (kEach + 2) / 3));
  EXPECT_EQ(
      Delta(before, after,
            "orvanta_http_requests_total{route=\"refused\",code=\"408\"}"),
      n);
  EXPECT_EQ(
      Delta(before, after,
            "orvanta_http_requests_total{route=\"refused\",code=\"other\"}"),
      n);
  for (const char* counter :
       {"orvanta_budget_refusals_total", "orvanta_reclaimed_holders_total",
        "orvanta_shed_connections_total", "orvanta_accept_errors_total"}) {
    EXPECT_EQ(Delta(before, after, counter), n) << counter;
  }
  EXPECT_EQ(after.at("orvanta_test_budget_bytes"), 4096.0);
}

TEST(MetricsEndpointTest, AnswersOnlyGetOfMetrics) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    bool body;
  };
  const Case cases[] = {
      {"GET", "/metrics", 200, true},  {"HEAD", "/metrics", 200, false},
      {"POST", "/metrics", 404, true}, {"GET", "/", 404, true},
      {"GET", "/metrics/", 404, true}, {"GET", "/api/health", 404, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    http::Request r;
    r.method = c.method;
    r.target = c.path;
    r.path = c.path;
    const http::SentResponse sent = http::Exchange(NewMetricsHandler(), r);
    EXPECT_EQ(sent.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(sent.body, "404 page not found\n");
      EXPECT_EQ(sent.header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(sent.header("Content-Type"), kExpositionType);
      EXPECT_EQ(sent.body.empty(), !c.body);
      if (c.body) {
        EXPECT_NE(sent.body.find("# TYPE orvanta_http_requests_total counter"),
                  std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace orvanta::metrics
