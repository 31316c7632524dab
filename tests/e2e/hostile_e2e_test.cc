// End-to-end tests of the service under hostile clients, at a size CI can
// afford: uploads that stall once the request budget is spent, and idle
// kept-alive connections that fill the descriptor table. They check what
// the service does (its answers, that others are still served, its memory),
// never how fast.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/server_util.h"

namespace orvanta::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A server built with a sanitizer carries its shadow memory, several times
// what the service itself holds: the memory bounds are not checked then.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryChecked = false;
#else
constexpr bool kMemoryChecked = true;
#endif

// RssMiB is the resident set of process `pid`, in MiB.
double RssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::stod(line.substr(6)) / 1024.0;
    }
  }
  return 0;
}

// 140 uploads of 960 KiB of a 1 MiB body, each then stalled, ask for more
// than the request budget (96 MiB, less where a cgroup's memory limit is
// small). Those past it are refused at once with a 503 the client can act
// on, and as the stalled ones fall below the floor rate some of them are
// answered 408 and closed to make room; health and a valid verify are
// answered meanwhile; memory stays bounded, and goes back once the uploads
// are gone.
TEST(HostileTest, StalledUploadsPastTheBudgetAreRefused) {
  constexpr int kUploads = 140;
  auto server = ServerProcess::Start();
  ASSERT_NE(server, nullptr);
  const std::string head =
      "POST /api/verify?stalled HTTP/1.1\r\nHost: x\r\nContent-Length: "
      "1048576\r\n\r\n";
  const std::string part(960 * 1024, ' ');
  std::vector<Connection> uploads;
  double peak = 0;
  for (int i = 0; i < kUploads; ++i) {
    auto c = Connection::Open(server->port());
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->Send(head));
    // A refused upload may be cut off while it sends.
    (void)c->Send(part);
    uploads.push_back(std::move(*c));
    if (i % 20 == 0) {
      peak = std::max(peak, RssMiB(server->pid()));
    }
  }
  int refused = 0;
  int reclaimed = 0;
  for (auto& c : uploads) {
    auto r = c.ReadResponse(milliseconds(30));
    if (!r) {
      continue;  // still held, waiting for the rest of its body
    }
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    if (r->status == 408) {
      ++reclaimed;
      EXPECT_EQ(r->body, "408 Request Timeout");
      continue;
    }
    ++refused;
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->header("Retry-After"), "1");
    EXPECT_EQ(r->body, "503 Service Unavailable");
  }
  EXPECT_GT(refused, 0);
  refused += reclaimed;
  EXPECT_LT(refused, kUploads);
  // Others are served while the held uploads wait.
  EXPECT_EQ(request(server->port(), "GET", "/api/health").status, 200);
  const HttpResponse verify = request(
      server->port(), "POST", "/api/verify",
      ReadFile(std::string(ORVANTA_TEST_DATA_DIR) + "/mldsa65_request.json"));
  EXPECT_EQ(verify.status, 200);
  EXPECT_NE(verify.body.find("\"valid\": true"), std::string::npos)
      << verify.body;
  peak = std::max(peak, RssMiB(server->pid()));
  if (kMemoryChecked) {
    EXPECT_LE(peak, 200.0);
  }
  // A refusal is the HTTP layer's: no access-log line. The held uploads are
  // logged when they end (cut short), so at most that many lines.
  uploads.clear();
  ASSERT_TRUE(server->waitForLog("GET /api/health "));
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  double after = RssMiB(server->pid());
  while (kMemoryChecked && after > 64.0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(250));
    after = RssMiB(server->pid());
  }
  if (kMemoryChecked) {
    EXPECT_LE(after, 64.0) << "peak " << peak << " MiB";
  }
  size_t logged = 0;
  for (const auto& line : server->logLines()) {
    logged += line.find("POST /api/verify?stalled ") != std::string::npos;
  }
  EXPECT_LE(logged, static_cast<size_t>(kUploads - refused));
}

// With the descriptor table full of idle kept-alive connections, the
// longest-idle ones are closed so that each new client is served; a
// connection in the middle of its request is never cut for that.
TEST(HostileTest, IdleConnectionsGiveWayToNewClients) {
  constexpr int kClients = 300;
  StartOptions opts;
  opts.maxOpenFiles = 128;
  auto server = ServerProcess::Start(opts);
  ASSERT_NE(server, nullptr);
  auto midRequest = Connection::Open(server->port());
  ASSERT_TRUE(midRequest);
  ASSERT_TRUE(midRequest->Send("GET /api/health HTTP/1.1\r\nHost: x\r\n"));
  std::vector<Connection> idle;
  for (int i = 0; i < kClients; ++i) {
    auto c = Connection::Open(server->port());
    ASSERT_TRUE(c) << i << ": " << c.error().message;
    ASSERT_TRUE(c->Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c->ReadResponse(milliseconds(2000));
    ASSERT_TRUE(r) << i << ": " << r.error().message;
    ASSERT_EQ(r->status, 200) << i;
    idle.push_back(std::move(*c));
  }
  // A new client is served within 2 s.
  const auto start = std::chrono::steady_clock::now();
  auto fresh =
      rawRequest(server->port(), "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n",
                 RawOptions{.timeout = milliseconds(2000)});
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->status, 200);
  EXPECT_LE(std::chrono::steady_clock::now() - start, seconds(2));
  // The oldest idle connections were closed, cleanly: no answer, no reset.
  auto first = idle.front().WaitClosed(milliseconds(1000));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "");
  // The request that was under way is served when it ends.
  ASSERT_TRUE(midRequest->Send("\r\n"));
  auto r = midRequest->ReadResponse();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(server->logText().find("Accept error"), std::string::npos);
}

}  // namespace
}  // namespace orvanta::test
