// End-to-end tests of the service shell: start-up lines, the fatal path,
// routing and path cleaning, CORS, the access log and the HTTP layer's
// behaviour under bad input, against the real binary over raw sockets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/server_util.h"

namespace orvanta::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
const std::string kDuration =
    R"((0s|\d+ns|\d+(\.\d{1,3})?µs|\d+(\.\d{1,6})?ms|(\d+h)?(\d+m)?\d+(\.\d{1,9})?s))";
const std::string kTestClient = "<html><body>test client</body></html>\n";

std::string RegexEscape(std::string_view s) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(s), kSpecial, R"(\$&)");
}

void ExpectCors(const HttpResponse& r) {
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"),
            "Content-Type, Authorization");
}

// The nine start-up lines after the prefix; line 7 is split in two by its
// leading line break.
std::vector<std::string> StartupLines(const std::string& port) {
  return {"Starting Orvanta on port " + port,
          "Supported algorithms: ECDSA, ML-DSA65",
          "Endpoints:",
          "  POST /api/verify - Verify a signed message",
          "  GET  /api/health - Health check",
          "  GET  / - Static file server (test clients)",
          "",
          "Test Clients:",
          "  http://localhost:" + port + "/test-client.html",
          "  http://localhost:" + port + "/velmora-pq-demo-browser.html"};
}

void ExpectStartupLines(const std::vector<std::string>& lines,
                        const std::string& port) {
  const auto want = StartupLines(port);
  ASSERT_GE(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    if (i == 7) {
      EXPECT_EQ(lines[i], want[i]);  // continuation line, no prefix
    } else {
      EXPECT_TRUE(std::regex_match(lines[i],
                                   std::regex(kPrefix + RegexEscape(want[i]))))
          << lines[i];
    }
  }
}

// One server for the tests that do not care about its start or end.
class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StartOptions opts;
    opts.files["test-client.html"] = kTestClient;
    opts.files["big.bin"] = std::string(8 << 20, 'x');
    opts.files["sub/file.txt"] = "in sub\n";
    server_ = ServerProcess::Start(opts).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static uint16_t port() { return server_->port(); }

  // LogLineFor waits for the access-log line of `method target` from a
  // client port and returns it ("" on time-out).
  static std::string LogLineFor(std::string_view method,
                                std::string_view target,
                                std::string_view peer) {
    const std::string needle = std::string(method) + " " + std::string(target) +
                               " " + std::string(peer) + " ";
    if (!server_->waitForLog(needle, milliseconds(3000))) {
      return "";
    }
    for (const auto& line : server_->logLines()) {
      if (line.find(needle) != std::string::npos) {
        return line;
      }
    }
    return "";
  }

  // Marker sends a request that leaves a known log line, then waits for it,
  // so every line of requests before it has been written too.
  static void Marker(std::string_view name) {
    request(port(), "GET", "/marker-" + std::string(name));
    ASSERT_TRUE(server_->waitForLog("GET /marker-" + std::string(name) + " "));
  }

  static ServerProcess* server_;
};

ServerProcess* ShellTest::server_ = nullptr;

// ---- start and fatal path ----

TEST(StartupTest, WritesNineLinesAndServes) {
  auto server = ServerProcess::Start();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->waitForLog("velmora-pq-demo-browser.html"));
  const auto lines = server->logLines();
  ExpectStartupLines(lines, std::to_string(server->port()));
  EXPECT_TRUE(std::regex_match(lines[6], std::regex(kPrefix))) << lines[6];
  EXPECT_EQ(lines.size(), 10u);
  EXPECT_EQ(request(server->port(), "GET", "/api/health").status, 200);
  auto v6 = rawRequest(
      server->port(),
      "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", [] {
        RawOptions o;
        o.ipv6 = true;
        return o;
      }());
  ASSERT_TRUE(v6) << v6.error().message;
  EXPECT_EQ(v6->status, 200);
}

TEST(StartupTest, DefaultPortIs3000) {
  for (const bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "PORT unset" : "PORT empty");
    // Another process may hold 3000 on this machine; then there is nothing
    // to learn here.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(3000);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool busy =
        ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (busy) {
      GTEST_SKIP() << "port 3000 is in use on this machine";
    }
    StartOptions opts;
    opts.unsetPort = unset;
    opts.port = "";
    auto server = ServerProcess::Start(opts);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->waitForLog("velmora-pq-demo-browser.html"));
    ExpectStartupLines(server->logLines(), "3000");
    EXPECT_EQ(request(3000, "GET", "/api/health").status, 200);
    EXPECT_EQ(server->stop(), 128 + SIGTERM);
  }
}

TEST(StartupTest, FatalWhenThePortCannotBeUsed) {
  // Hold a port on the IPv4 loopback: the dual-stack bind must fail.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string taken = std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string name;
    std::string port;
    std::string want;  // the fatal line after the prefix
    std::map<std::string, std::string> env = {};
  };
  const std::string free = std::to_string(FreePort());
  const std::string bad = "Server failed to start: listen tcp ";
  const std::vector<Case> cases = {
      {"taken", taken,
       "Server failed to start: listen tcp :" + taken +
           ": bind: Address already in use"},
      {"taken on the host",
       taken,
       bad + "127.0.0.1:" + taken + ": bind: Address already in use",
       {{"ORVANTA_HOST", "127.0.0.1"}}},
      {"not a number", "abc",
       "Server failed to start: listen tcp :abc: unknown port"},
      {"not a number on the host",
       "abc",
       bad + "[::1]:abc: unknown port",
       {{"ORVANTA_HOST", "::1"}}},
      {"out of range", "70000",
       "Server failed to start: listen tcp :70000: invalid port"},
      {"negative", "-1",
       "Server failed to start: listen tcp :-1: unknown port"},
      {"host name",
       free,
       bad + "localhost:" + free + ": not an IPv4 or IPv6 address",
       {{"ORVANTA_HOST", "localhost"}}},
      {"short IPv4",
       free,
       bad + "10.1:" + free + ": not an IPv4 or IPv6 address",
       {{"ORVANTA_HOST", "10.1"}}},
      {"host with a port",
       free,
       bad + "[127.0.0.1:80]:" + free + ": not an IPv4 or IPv6 address",
       {{"ORVANTA_HOST", "127.0.0.1:80"}}},
      {"bad IPv6",
       free,
       bad + "[::g]:" + free + ": not an IPv4 or IPv6 address",
       {{"ORVANTA_HOST", "::g"}}},
      {"IPv4 in brackets",
       free,
       bad + "[127.0.0.1]:" + free + ": not an IPv4 or IPv6 address",
       {{"ORVANTA_HOST", "[127.0.0.1]"}}},
      {"not a local address",
       free,
       bad + "192.0.2.1:" + free + ": bind: Cannot assign requested address",
       {{"ORVANTA_HOST", "192.0.2.1"}}},
      {"bad metrics host",
       free,
       bad + "any:9464: not an IPv4 or IPv6 address",
       {{"ORVANTA_METRICS_PORT", "9464"}, {"ORVANTA_METRICS_HOST", "any"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOptions opts;
    opts.port = c.port;
    opts.env = c.env;
    opts.waitReady = false;
    auto server = ServerProcess::Start(opts);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->waitExit(milliseconds(5000)), std::optional<int>(1));
    const auto lines = server->logLines();
    ExpectStartupLines(lines, c.port);
    // With a metrics port, one more start-up line names it.
    const size_t metricsLine = c.env.contains("ORVANTA_METRICS_PORT") ? 1 : 0;
    ASSERT_EQ(lines.size(), 11u + metricsLine) << server->logText();
    EXPECT_TRUE(std::regex_match(lines.back(),
                                 std::regex(kPrefix + RegexEscape(c.want))))
        << lines.back();
  }
  ::close(holder);
}

// CountListening returns the listening TCP sockets at `port` on every
// address family (/proc/net/tcp and tcp6: local address, then state 0A).
int CountListening(uint16_t port) {
  char local[16];
  std::snprintf(local, sizeof local, ":%04X", port);
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, address, remote, state;
      fields >> slot >> address >> remote >> state;
      if (address.ends_with(local) && state == "0A") {
        ++n;
      }
    }
  }
  return n;
}

// Each event loop (one per usable core) listens on a socket of its own at
// the port, and still a second server on that port fails as any other
// holder of the port makes it fail.
TEST(StartupTest, EveryLoopListensAndASecondServerIsRefused) {
  auto first = ServerProcess::Start();
  ASSERT_NE(first, nullptr);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  EXPECT_EQ(CountListening(first->port()), CPU_COUNT(&cpus));

  const std::string port = std::to_string(first->port());
  StartOptions opts;
  opts.port = port;
  opts.waitReady = false;
  auto second = ServerProcess::Start(opts);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->waitExit(milliseconds(5000)), std::optional<int>(1));
  const auto lines = second->logLines();
  ASSERT_EQ(lines.size(), 11u) << second->logText();
  EXPECT_TRUE(std::regex_match(
      lines[10],
      std::regex(kPrefix +
                 RegexEscape("Server failed to start: listen tcp :" + port +
                             ": bind: Address already in use"))))
      << lines[10];
  // The first one still serves every connection.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(request(first->port(), "GET", "/api/health").status, 200);
  }
}

// Reaches is true when a TCP connection to `address` (an IPv4 or IPv6
// literal) at `port` is accepted.
bool Reaches(const std::string& address, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    len = sizeof *in4;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) {
      ADD_FAILURE() << "not an address: " << address;
      return false;
    }
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

// ORVANTA_HOST and ORVANTA_METRICS_HOST bind each port to the one address
// named: the server answers there, on every loop's socket, and nowhere
// else (127.0.0.2 is as local as 127.0.0.1, and ::1 as well); unset, every
// address answers.
TEST(StartupTest, HostSettingsBindOneAddress) {
  struct Case {
    std::string name;
    std::string host;                      // ORVANTA_HOST, "" for unset
    std::string metricsHost;               // ORVANTA_METRICS_HOST, "" for unset
    std::vector<std::string> reach, miss;  // the service port
    std::vector<std::string> metricsReach, metricsMiss;
  };
  const std::vector<Case> cases = {
      {"unset",
       "",
       "",
       {"127.0.0.1", "127.0.0.2", "::1"},
       {},
       {"127.0.0.1", "::1"},
       {}},
      {"IPv4 loopback",
       "127.0.0.1",
       "127.0.0.1",
       {"127.0.0.1"},
       {"127.0.0.2", "::1"},
       {"127.0.0.1"},
       {"127.0.0.2", "::1"}},
      {"IPv6 loopback",
       "::1",
       "",
       {"::1"},
       {"127.0.0.1"},
       {"127.0.0.1", "::1"},
       {}},
      {"IPv6 in brackets, metrics apart",
       "[::1]",
       "127.0.0.2",
       {"::1"},
       {"127.0.0.1"},
       {"127.0.0.2"},
       {"127.0.0.1", "::1"}},
      {"the IPv6 wildcard, both families",
       "::",
       "",
       {"127.0.0.1", "::1"},
       {},
       {"127.0.0.1"},
       {}},
      {"the IPv4 wildcard, IPv4 alone",
       "0.0.0.0",
       "",
       {"127.0.0.2"},
       {"::1"},
       {"::1"},
       {}},
  };
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t metrics = FreePort();
    StartOptions opts;
    opts.waitReady = false;
    opts.env["ORVANTA_METRICS_PORT"] = std::to_string(metrics);
    if (!c.host.empty()) {
      opts.env["ORVANTA_HOST"] = c.host;
    }
    if (!c.metricsHost.empty()) {
      opts.env["ORVANTA_METRICS_HOST"] = c.metricsHost;
    }
    auto server = ServerProcess::Start(opts);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->waitForLog(
        "Metrics: GET /metrics on port " + std::to_string(metrics) +
        (c.metricsHost.empty() ? "\n" : " of " + c.metricsHost + "\n")))
        << server->logText();
    // The listening sockets are made before the loops run; wait until the
    // first address answers.
    bool up = false;
    for (int i = 0; i < 500 && !up && server->running(); ++i) {
      up = Reaches(c.reach[0], server->port());
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(up) << server->logText();
    EXPECT_EQ(CountListening(server->port()), CPU_COUNT(&cpus));
    for (const std::string& a : c.reach) {
      EXPECT_TRUE(Reaches(a, server->port())) << a;
    }
    for (const std::string& a : c.miss) {
      EXPECT_FALSE(Reaches(a, server->port())) << a;
    }
    for (const std::string& a : c.metricsReach) {
      EXPECT_TRUE(Reaches(a, metrics)) << "metrics at " << a;
    }
    for (const std::string& a : c.metricsMiss) {
      EXPECT_FALSE(Reaches(a, metrics)) << "metrics at " << a;
    }
    EXPECT_TRUE(server->running());
  }
}

// --version and --help answer on standard output and end with status 0
// before anything listens; any other argument is ignored.
TEST(StartupTest, VersionHelpAndOtherArguments) {
  struct Case {
    std::string arg;
    std::string wantPattern;  // the whole standard output
  };
  const std::vector<Case> cases = {
      {"--version", R"(orvanta \d+\.\d+\.\d+(-[0-9A-Za-z.]+)?\n)"},
      {"--help",
       R"(Usage: orvanta \[--help \| --version\]\n[\s\S]*)"
       R"(\n  PORT +3000 +[^\n]+\n  ORVANTA_HOST +every interface +[^\n]+)"
       R"(\n  ORVANTA_METRICS_PORT +unset +[^\n]+)"
       R"(\n  ORVANTA_METRICS_HOST +every interface +[^\n]+\n[\s\S]*)"
       R"(\n  request body +1 MiB +[\s\S]*\n  idle time-out +60 s +[\s\S]*)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    // PORT is not a port: a server that started anyway would end with
    // status 1.
    const std::string cmd = "PORT=-1 '" + std::string(ORVANTA_BINARY) +
                            "' ignored " + c.arg + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
    }
    const int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(std::regex_match(out, std::regex(c.wantPattern))) << out;
  }
  StartOptions opts;
  opts.args = {"--verbose", "serve"};
  auto server = ServerProcess::Start(opts);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(request(server->port(), "GET", "/api/health").status, 200);
}

// ---- routing and path cleaning ----

enum class Handler {
  kHealth,
  kVerify,
  kStatic404,
  kStatic,
  kRedirect,
  kLayer400
};

struct RouteCase {
  std::string name;
  std::string method;
  std::string target;
  Handler want;
  std::string location = "";
};

TEST_F(ShellTest, RoutesAndCleansPaths) {
  const std::vector<RouteCase> cases = {
      {"health", "GET", "/api/health", Handler::kHealth},
      {"double slash keeps query", "GET", "//api/health?x=1",
       Handler::kRedirect, "/api/health?x=1"},
      {"dot dot", "GET", "/api/verify/../health", Handler::kRedirect,
       "/api/health"},
      {"dot dot at root", "GET", "/../test-client.html", Handler::kRedirect,
       "/test-client.html"},
      {"dot segment", "GET", "/./api/health", Handler::kRedirect,
       "/api/health"},
      {"empty query kept", "GET", "/a//b?", Handler::kRedirect, "/a/b?"},
      {"escaped in location", "GET", "/x/../a%20b", Handler::kRedirect,
       "/a%20b"},
      {"trailing slash kept", "GET", "/a/./b/", Handler::kRedirect, "/a/b/"},
      {"encoded slash decodes", "GET", "/api%2Fhealth", Handler::kHealth},
      {"absolute form", "GET", "http://example.test/api/health",
       Handler::kHealth},
      {"GET verify", "GET", "/api/verify", Handler::kStatic404},
      {"HEAD health", "HEAD", "/api/health", Handler::kStatic404},
      {"POST health", "POST", "/api/health", Handler::kStatic404},
      {"lower-case get", "get", "/api/health", Handler::kStatic404},
      {"final slash", "GET", "/api/health/", Handler::kStatic404},
      {"upper case", "GET", "/API/health", Handler::kStatic404},
      {"verify with query", "POST", "/api/verify?x=1", Handler::kVerify},
      {"static file", "GET", "/test-client.html", Handler::kStatic},
      {"PUT static file", "PUT", "/test-client.html", Handler::kStatic},
      {"bad escape", "GET", "/a%zz", Handler::kLayer400},
      {"truncated escape", "GET", "/a%4", Handler::kLayer400},
      {"asterisk GET", "GET", "*", Handler::kLayer400},
      {"relative target", "GET", "api/health", Handler::kLayer400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.method + " " + c.target);
    const HttpResponse r =
        request(port(), c.method, c.target, c.method == "POST" ? "{}" : "");
    switch (c.want) {
      case Handler::kHealth:
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_NE(r.body.find("\"service\""), std::string::npos) << r.body;
        break;
      case Handler::kVerify:
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_NE(r.status, 404);
        break;
      case Handler::kStatic404:
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, c.method == "HEAD" ? "" : "404 page not found\n");
        break;
      case Handler::kStatic:
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, kTestClient);
        break;
      case Handler::kRedirect:
        EXPECT_EQ(r.status, 301);
        EXPECT_EQ(r.header("Location"), c.location);
        EXPECT_EQ(r.body, "");
        break;
      case Handler::kLayer400:
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "400 Bad Request");
        EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Origin"));
        continue;
    }
    ExpectCors(r);
  }
}

TEST_F(ShellTest, PreflightIsAnsweredAndNotLogged) {
  for (const std::string target :
       {"/api/verify", "/api/health", "//needs/../cleaning", "*"}) {
    SCOPED_TRACE(target);
    const HttpResponse r = request(port(), "OPTIONS", target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_FALSE(r.hasHeader("Location"));
    ExpectCors(r);
  }
  // Lower case is no pre-flight: the static server answers and it is logged.
  auto conn = Connection::Open(port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("options /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = conn->ReadResponse();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 404);
  ExpectCors(*r);
  EXPECT_NE(LogLineFor("options", "/api/health",
                       "127.0.0.1:" + std::to_string(conn->localPort())),
            "");
  Marker("preflight");
  EXPECT_EQ(server_->logText().find("OPTIONS"), std::string::npos)
      << server_->logText();
}

TEST_F(ShellTest, AccessLogLines) {
  struct Case {
    std::string name;
    bool ipv6;
    std::string request;
    std::string method, target;
    int status;
  };
  const std::vector<Case> cases = {
      {"health", false, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n", "GET",
       "/api/health", 200},
      {"ipv6 peer", true, "GET /api/health?v6 HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET", "/api/health?v6", 200},
      {"redirect logs target as sent", false,
       "GET //api/health?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", "GET",
       "//api/health?x=1", 301},
      {"missing file", false, "GET /no-such-file HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET", "/no-such-file", 404},
      {"escapes kept", false, "GET /api%2Fhealth HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET", "/api%2Fhealth", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connection::Open(port(), c.ipv6);
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(conn->Send(c.request));
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    const std::string client = std::to_string(conn->localPort());
    const std::string peer = c.ipv6 ? "[::1]:" + client : "127.0.0.1:" + client;
    const std::string line = LogLineFor(c.method, c.target, peer);
    EXPECT_TRUE(std::regex_match(
        line,
        std::regex(kPrefix +
                   RegexEscape(c.method + " " + c.target + " " + peer + " ") +
                   std::to_string(c.status) + " " + kDuration)))
        << line;
  }
}

TEST_F(ShellTest, HttpLayerRejectionsAreNotLogged) {
  auto r = rawRequest(port(), "GET /rejected%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 400);
  Marker("rejections");
  EXPECT_EQ(server_->logText().find("/rejected"), std::string::npos);
}

// ---- connections ----

TEST_F(ShellTest, KeepAliveServesRequestsInTurn) {
  auto conn = Connection::Open(port());
  ASSERT_TRUE(conn);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(conn->Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->hasHeader("Connection"));
  }
}

// A connection that waits between requests gives its buffers back after a
// moment; it is served as before when the next request comes.
TEST_F(ShellTest, KeptAliveConnectionIsServedAfterAPause) {
  auto conn = Connection::Open(port());
  ASSERT_TRUE(conn);
  for (const int pause : {0, 1700, 0}) {
    SCOPED_TRACE(pause);
    std::this_thread::sleep_for(milliseconds(pause));
    ASSERT_TRUE(conn->Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(ShellTest, PipelinedRequestsAnsweredInOrder) {
  const std::string three =
      "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /api/verify HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
      "GET /test-client.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto rs = rawRequests(port(), three, 3);
  ASSERT_TRUE(rs) << rs.error().message;
  EXPECT_NE((*rs)[0].body.find("\"service\""), std::string::npos);
  EXPECT_EQ((*rs)[1].header("Content-Type"), "application/json");
  EXPECT_EQ((*rs)[2].body, kTestClient);
  EXPECT_EQ((*rs)[2].header("Connection"), "close");
}

TEST_F(ShellTest, Http10ClosesUnlessKeptAlive) {
  auto conn = Connection::Open(port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("GET /api/health HTTP/1.0\r\n\r\n"));
  auto r = conn->ReadResponse();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(conn->WaitClosed(milliseconds(2000)));

  auto kept = Connection::Open(port());
  ASSERT_TRUE(kept);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(kept->Send(
        "GET /api/health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto k = kept->ReadResponse();
    ASSERT_TRUE(k) << k.error().message;
    EXPECT_EQ(k->status, 200);
    EXPECT_EQ(k->header("Connection"), "keep-alive");
  }
}

TEST_F(ShellTest, HeadHasLengthButNoBody) {
  auto conn = Connection::Open(port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->Send("HEAD /test-client.html HTTP/1.1\r\nHost: x\r\n\r\n"
                 "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = conn->ReadResponse(milliseconds(5000), true);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(kTestClient.size()));
  // Had a body been sent, this would read it as the next status line.
  auto next = conn->ReadResponse();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->status, 200);
}

TEST_F(ShellTest, LargeFileArrivesWhole) {
  const HttpResponse r = request(port(), "GET", "/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(8 << 20));
  EXPECT_EQ(r.body, std::string(8 << 20, 'x'));
}

TEST_F(ShellTest, ExpectContinueGetsInterimAnswer) {
  auto conn = Connection::Open(port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->Send("POST /api/verify HTTP/1.1\r\nHost: x\r\nContent-Length: "
                 "2\r\nExpect: 100-continue\r\n\r\n"));
  // The body is held back until the interim answer arrives.
  auto interim = conn->ReadSome(1024, milliseconds(3000));
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn->Send("{}"));
  auto r = conn->ReadResponse();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->header("Content-Type"), "application/json");
}

// ---- bad input ----

TEST_F(ShellTest, MalformedRequestsGet400) {
  const std::vector<std::string> requests = {
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n",
      "GET / HTTX/1.1\r\nHost: x\r\n\r\n",
      "G(T / HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nno colon here\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: "
      "2\r\n\r\nab",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
  };
  for (const auto& req : requests) {
    SCOPED_TRACE(req);
    auto r = rawRequest(port(), req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->body, "400 Bad Request");
  }
  EXPECT_EQ(request(port(), "GET", "/api/health").status, 200);
}

// A body whose end a front end and the server could see differently must
// never be read as a request of its own.
TEST_F(ShellTest, TransferCodingsOtherThanFinalChunkedAreRefused) {
  struct Case {
    std::string coding;
    int status;
  };
  const std::vector<Case> cases = {
      {"gzip", 501},
      {"identity", 501},
      {"xchunked", 501},
      {"chunked, identity", 501},
      {"gzip, chunked", 501},
      {"chunked, chunked", 400},
      {",", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    const std::string smuggled = "/smuggled-" + std::to_string(c.status);
    auto conn = Connection::Open(port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(
        "POST /api/verify HTTP/1.1\r\nHost: x\r\n"
        "Transfer-Encoding: " +
        c.coding + "\r\n\r\nGET " + smuggled + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    // Nothing more: the connection ends after the one answer.
    auto rest = conn->WaitClosed(milliseconds(3000));
    ASSERT_TRUE(rest) << rest.error().message;
    EXPECT_EQ(*rest, "");
  }
  Marker("codings");
  const std::string log = server_->logText();
  EXPECT_EQ(log.find("/smuggled"), std::string::npos) << log;
  // A final "chunked" alone is still read as the body's framing.
  auto ok =
      rawRequest(port(),
                 "POST /api/verify HTTP/1.1\r\nHost: x\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 400);
  EXPECT_EQ(ok->header("Content-Type"), "application/json");
}

TEST_F(ShellTest, Http11NeedsExactlyOneHost) {
  const std::vector<std::string> refused = {
      "GET /no-host HTTP/1.1\r\n\r\n",
      "GET /two-hosts HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
  };
  for (const auto& req : refused) {
    SCOPED_TRACE(req);
    auto r = rawRequest(port(), req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->body, "400 Bad Request");
  }
  Marker("hosts");
  const std::string log = server_->logText();
  EXPECT_EQ(log.find("/no-host"), std::string::npos) << log;
  EXPECT_EQ(log.find("/two-hosts"), std::string::npos) << log;
  // HTTP/1.0 has no Host requirement.
  auto old = rawRequest(port(), "GET /api/health HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old) << old.error().message;
  EXPECT_EQ(old->status, 200);
}

TEST_F(ShellTest, OversizedHeaderGets431) {
  const std::string req = "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Big: " +
                          std::string(70 * 1024, 'a') + "\r\n\r\n";
  auto r = rawRequest(port(), req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
  EXPECT_EQ(request(port(), "GET", "/api/health").status, 200);
}

TEST_F(ShellTest, ClientsThatVanishLeaveTheServerServing) {
  {
    auto c = Connection::Open(port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET /api/hea"));
    c->Reset();
  }
  {
    auto c = Connection::Open(port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->Send("POST /api/verify HTTP/1.1\r\nHost: x\r\nContent-Length: "
                "100\r\n\r\n{\"a\""));
    c->Close();
  }
  {
    // Mid-response: take a little of a large file, then reset.
    auto c = Connection::Open(port(), false, 4096);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto some = c->ReadSome(1000, milliseconds(3000));
    ASSERT_TRUE(some);
    EXPECT_TRUE(some->starts_with("HTTP/1.1 200"));
    c->Reset();
  }
  EXPECT_TRUE(server_->running());
  EXPECT_EQ(request(port(), "GET", "/api/health").status, 200);
  EXPECT_EQ(request(port(), "GET", "/big.bin").body.size(), size_t{8 << 20});
}

// A body that ends before its announced length, chunked or not, reaches
// the handler as a read failure, which answers it in the parser's words.
TEST_F(ShellTest, BodyCutShortIsAnsweredAsAReadFailure) {
  const std::vector<std::string> requests = {
      "POST /api/verify HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"
      "{\"signedMessage\"",
      "POST /api/verify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "\r\n64\r\n{\"signedMessage\"",
  };
  for (const auto& req : requests) {
    SCOPED_TRACE(req);
    auto conn = Connection::Open(port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(req));
    ::shutdown(conn->fd(), SHUT_WR);
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body,
              "{\n  \"error\": \"invalid request\",\n  \"message\": \"partial "
              "message\"\n}\n");
  }
}

TEST_F(ShellTest, BodyPastOneMebibyteIsNotRead) {
  const std::string limit(1 << 20, ' ');
  struct Case {
    std::string name;
    std::string request;
    bool tooLarge;
  };
  std::string chunked =
      "POST /api/verify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n";
  for (int i = 0; i < 17; ++i) {
    chunked += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::vector<Case> cases = {
      {"announced",
       "POST /api/verify HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(limit.size() + 1) + "\r\n\r\n" + limit + " ",
       true},
      {"streamed chunked", chunked, true},
      {"exactly the bound",
       "POST /api/verify HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(limit.size()) + "\r\n\r\n" + limit,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rawRequest(port(), c.request);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    if (c.tooLarge) {
      EXPECT_EQ(r->status, 413);
      EXPECT_EQ(r->header("Connection"), "close");
    } else {
      EXPECT_NE(r->status, 413);
    }
  }
}

TEST_F(ShellTest, SlowHeaderIsCutAfterReadTimeout) {
  auto conn = Connection::Open(port());
  ASSERT_TRUE(conn);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn->Send("GET /api/health HTTP/1.1\r\n"));
  std::this_thread::sleep_for(seconds(2));
  ASSERT_TRUE(
      conn->Send("Host: x\r\n"));  // trickling does not extend the limit
  auto seen = conn->WaitClosed(seconds(20));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(*seen, "");
  EXPECT_GE(took, seconds(14));
  EXPECT_LE(took, seconds(17));
}

TEST_F(ShellTest, ReaderThatStallsIsCutAfterWriteTimeout) {
  auto conn = Connection::Open(port(), false, 4096);
  ASSERT_TRUE(conn);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn->Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(seconds(17));
  // The server gave up at 15 s: what arrives now ends before the whole file.
  auto seen = conn->WaitClosed(seconds(5));
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_LT(seen->size(), size_t{8 << 20});
  EXPECT_LE(std::chrono::steady_clock::now() - start, seconds(22));
  EXPECT_EQ(request(port(), "GET", "/api/health").status, 200);
}

// AcceptErrors returns the pauses, in milliseconds, of the accept-failure
// lines in `log`, in order.
std::vector<int> AcceptPauses(const std::string& log) {
  static const std::regex kLine(
      "http: Accept error: Too many open files; retrying in ([0-9]+)ms");
  std::vector<int> out;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kLine);
       it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoi((*it)[1].str()));
  }
  return out;
}

// The test helpers pick ports below 32768 and outside the kernel's
// ephemeral range; a server whose port another process takes before it
// binds (here a socket of the test, listening there, which would accept
// the helper's readiness probe) is started again on another port.
TEST(ServerUtilTest, AServerThatLosesItsPortIsStartedOnAnother) {
  const auto [low, high] = LocalPortRange();
  for (int i = 0; i < 20; ++i) {
    const uint16_t p = FreePort();
    EXPECT_TRUE(p >= kPortFloor && p <= kPortCeiling && (p < low || p > high))
        << p;
  }
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(holder, 8), 0);
  const uint16_t held = ntohs(addr.sin_port);
  StartOptions opts;
  int picks = 0;
  opts.pickPort = [&] { return ++picks == 1 ? held : FreePort(); };
  auto server = ServerProcess::Start(opts);
  ::close(holder);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(picks, 2);
  EXPECT_NE(server->port(), held);
  EXPECT_TRUE(ListensOn(server->pid(), server->port()));
  EXPECT_EQ(request(server->port(), "GET", "/api/health").status, 200);
}

// Out of descriptors, the server backs off (5 ms, doubled up to 1 s) rather
// than writing a line every few milliseconds, keeps serving, and accepts
// again once descriptors are free; the pause starts over after a success.
// The pauses' exact sequence is the backoff's own (its unit test runs it on
// its own clock); here only what load cannot shift is checked: the loops
// flush their lines at the ends of their turns, so lines of two loops may
// come out of order, and a busy machine makes fewer of them, never more.
TEST(AcceptTest, OutOfDescriptorsIsRetriedWithBackoff) {
  StartOptions opts;
  // Room for a few connections beside the server's own descriptors: per
  // loop (one per usable core) a listening socket and libuv's epoll set,
  // wake-up descriptor and signal pipe.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  opts.maxOpenFiles = 40 + 5 * CPU_COUNT(&cpus);
  auto server = ServerProcess::Start(opts);
  ASSERT_NE(server, nullptr);
  std::vector<Connection> held;
  // The first connection is answered once before the others come, so it is
  // known to be accepted (each loop accepts from a queue of its own, so the
  // order of connecting is not the order of accepting). Its answer is the
  // interim 100 of a request whose body is still to come, so it is in the
  // middle of a request: only connections holding no request are shed.
  {
    auto c = Connection::Open(server->port());
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(
        c->Send("POST /api/verify HTTP/1.1\r\nHost: x\r\nExpect: "
                "100-continue\r\nContent-Length: 2\r\n\r\n"));
    auto interim = c->ReadSome(64, milliseconds(5000));
    ASSERT_TRUE(interim) << interim.error().message;
    ASSERT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
    held.push_back(std::move(*c));
  }
  // The others each begin a request's body (a connection that never spoke
  // would be shed to make room, and a header that trickles in closed),
  // until descriptors run out.
  const std::string bodyStart =
      "POST /api/verify HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{";
  for (int i = 1; i < 60; ++i) {
    auto c = Connection::Open(server->port());
    ASSERT_TRUE(c) << c.error().message;
    (void)c->Send(bodyStart);
    held.push_back(std::move(*c));
  }
  ASSERT_TRUE(server->waitForLog("retrying in 5ms"));
  std::this_thread::sleep_for(milliseconds(3000));
  std::vector<int> first = AcceptPauses(server->logText());
  // 5 + 10 + ... + 640 ms, then 1 s each: about ten lines in three seconds,
  // where a fixed 50 ms pause gave sixty.
  EXPECT_GE(first.size(), 3u);
  EXPECT_LE(first.size(), 14u);
  std::sort(first.begin(), first.end());
  for (size_t i = 0; i < first.size(); ++i) {
    const int want = std::min(5 << std::min<size_t>(i, 10), 1000);
    EXPECT_EQ(first[i], want) << "line " << i;
  }
  // A connection accepted before the limit is still served.
  ASSERT_TRUE(held[0].Send("{}"));
  auto r = held[0].ReadResponse();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("\"error\": \"invalid request\""), std::string::npos)
      << r->body;

  held.clear();
  EXPECT_TRUE(server->running());
  // Enough new clients that every loop's acceptor (the kernel spreads them
  // over the loops' sockets) takes one once the shortage is over: an
  // acceptor that paused starts the pauses over when it succeeds.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(request(server->port(), "GET", "/api/health").status, 200);
  }

  // A second shortage starts again at 5 ms.
  const size_t before = AcceptPauses(server->logText()).size();
  for (int i = 0; i < 60; ++i) {
    auto c = Connection::Open(server->port());
    ASSERT_TRUE(c) << c.error().message;
    (void)c->Send(bodyStart);
    held.push_back(std::move(*c));
  }
  const auto deadline = std::chrono::steady_clock::now() + seconds(5);
  while (AcceptPauses(server->logText()).size() == before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::this_thread::sleep_for(milliseconds(50));
  const std::vector<int> second = AcceptPauses(server->logText());
  ASSERT_GT(second.size(), before);
  EXPECT_EQ(*std::min_element(second.begin() + before, second.end()), 5);
  held.clear();
  EXPECT_EQ(request(server->port(), "GET", "/api/health").status, 200);
}

// Started with a soft descriptor limit of 1,024 under a higher hard limit,
// the server lifts its own soft limit and holds thousands of idle
// connections, each still served.
TEST(AcceptTest, SoftDescriptorLimitIsRaisedToTheHardLimit) {
  constexpr int kConnections = 3000;
  // This test's own process needs room for the client sockets too.
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_cur < kConnections + 200) {
    mine.rlim_cur = std::max<rlim_t>(mine.rlim_max, kConnections + 200);
    mine.rlim_max = mine.rlim_cur;
    if (setrlimit(RLIMIT_NOFILE, &mine) != 0) {
      GTEST_SKIP() << "cannot raise this test's descriptor limit to "
                   << kConnections + 200;
    }
  }
  StartOptions opts;
  opts.maxOpenFiles = 1024;
  opts.hardOpenFiles = 20000;
  auto server = ServerProcess::Start(opts);
  ASSERT_NE(server, nullptr);
  std::vector<Connection> held;
  held.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    auto c = Connection::Open(server->port());
    ASSERT_TRUE(c) << i << ": " << c.error().message;
    held.push_back(std::move(*c));
  }
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_TRUE(held[i].Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"))
        << i;
    auto r = held[i].ReadResponse(milliseconds(10000));
    ASSERT_TRUE(r) << i << ": " << r.error().message;
    ASSERT_EQ(r->status, 200) << i;
  }
  EXPECT_EQ(server->logText().find("Accept error"), std::string::npos);
}

}  // namespace
}  // namespace orvanta::test
