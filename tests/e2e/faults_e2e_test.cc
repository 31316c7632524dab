// End-to-end tests of faults found by attacking the connection layer on
// loopback: a close that destroyed the answer, a reserve that ordinary
// holders spent, stalled holders that kept the budget, connections that
// were never shed, and the descriptor reserve. Each is small and bounded;
// scripts/soak runs them at full size.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/server_util.h"

namespace orvanta::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string MldsaRequest() {
  return ReadFile(std::string(ORVANTA_TEST_DATA_DIR) + "/mldsa65_request.json");
}

// Padded is the ML-DSA-65 request with blanks after it, `size` bytes in all:
// still one valid JSON document.
std::string Padded(size_t size) {
  std::string body = MldsaRequest();
  while (!body.empty() && (body.back() == '\n' || body.back() == ' ')) {
    body.pop_back();
  }
  body.resize(size, ' ');
  return body;
}

std::string VerifyRequest(const std::string& body,
                          std::string_view extra = "Connection: close\r\n") {
  return "POST /api/verify HTTP/1.1\r\nHost: x\r\nContent-Type: "
         "application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" +
         body;
}

// Received is what a client read until the server ended the connection.
struct Received {
  std::string bytes;
  bool fin = false;    // the stream ended cleanly
  bool reset = false;  // it ended with a reset
};

// ReadToEnd reads until the end of the stream, a reset or `timeout`.
Received ReadToEnd(int fd, milliseconds timeout) {
  Received r;
  const auto deadline = Clock::now() + timeout;
  char buf[16384];
  while (Clock::now() < deadline) {
    timeval tv{0, 50000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      r.fin = true;
      return r;
    } else if (errno == ECONNRESET || errno == EPIPE) {
      r.reset = true;
      return r;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return r;
    }
  }
  return r;
}

// Whole is true when `bytes` is exactly one answer of status `status`
// whose body, framed by Content-Length, is `body` (any body when null).
::testing::AssertionResult Whole(const std::string& bytes, int status,
                                 const std::string* body = nullptr) {
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) {
    return ::testing::AssertionFailure()
           << "no whole header in " << bytes.size() << " bytes";
  }
  const std::string head = bytes.substr(0, end);
  if (head.compare(9, 3, std::to_string(status)) != 0) {
    return ::testing::AssertionFailure() << "answer " << head.substr(0, 40);
  }
  const size_t at = head.find("\r\nContent-Length: ");
  if (at == std::string::npos) {
    return ::testing::AssertionFailure() << "no Content-Length";
  }
  const size_t length = std::stoul(head.substr(at + 18));
  if (bytes.size() != end + 4 + length) {
    return ::testing::AssertionFailure()
           << bytes.size() - end - 4 << " of " << length << " body bytes";
  }
  if (body != nullptr && bytes.compare(end + 4, length, *body) != 0) {
    return ::testing::AssertionFailure() << "another body";
  }
  return ::testing::AssertionSuccess();
}

// ---- the close after an answer ----

// A client that asked to close (or spoke HTTP/1.0) and sends one more
// byte, the CRLF RFC 9112 section 2.2 allows after a request, while the
// answer is still on its way (a 1 MiB file through a 4 KiB receive
// buffer): it gets the whole answer, then the end of the stream, never a
// reset that destroys the answer's tail.
TEST(FaultsTest, ALateByteAfterAClosingRequestLeavesTheAnswerWhole) {
  const std::string file(1 << 20, 'f');
  StartOptions opts;
  opts.files = {{"big.bin", file}};
  auto server = ServerProcess::Start(opts);
  ASSERT_NE(server, nullptr);
  struct Case {
    const char* name;
    const char* request;
  };
  const Case cases[] = {
      {"Connection: close",
       "GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0", "GET /big.bin HTTP/1.0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connection::Open(server->port(), false, 4096);
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(conn->Send(c.request));
    std::this_thread::sleep_for(milliseconds(200));
    ASSERT_TRUE(conn->Send("\r\n"));
    const Received r = ReadToEnd(conn->fd(), milliseconds(10000));
    EXPECT_TRUE(Whole(r.bytes, 200, &file));
    EXPECT_TRUE(r.fin);
    EXPECT_FALSE(r.reset);
  }
}

// Verifies that ask to close, each with a CRLF sent right behind its body,
// eight clients at a time: none is cut, by a reset or otherwise.
TEST(FaultsTest, VerifiesWithACrlfBehindAreNotCut) {
  constexpr int kClients = 8;
  constexpr int kEach = 300;
  auto server = ServerProcess::Start();
  ASSERT_NE(server, nullptr);
  const std::string request = VerifyRequest(MldsaRequest());
  std::atomic<int> cut{0};
  std::atomic<int> done{0};
  std::mutex mu;
  std::string first;
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto conn = Connection::Open(server->port());
        if (!conn || !conn->Send(request) || !conn->Send("\r\n")) {
          ++cut;
          continue;
        }
        const Received r = ReadToEnd(conn->fd(), milliseconds(5000));
        const auto whole = Whole(r.bytes, 200);
        if (whole && r.fin && !r.reset &&
            r.bytes.find("\"valid\": true") != std::string::npos) {
          ++done;
          continue;
        }
        ++cut;
        const std::lock_guard lock(mu);
        if (first.empty()) {
          first = std::string(whole.message()) + (r.reset ? ", reset" : "") +
                  (r.fin ? "" : ", no end of stream");
        }
      }
    });
  }
  for (auto& c : clients) {
    c.join();
  }
  EXPECT_EQ(cut.load(), 0) << "first: " << first;
  EXPECT_EQ(done.load(), kClients * kEach);
}

// ---- the request budget ----

// MemoryCgroup is a child of this process's memory cgroup (v2, else v1)
// with a memory limit, removed when it goes (after what ran in it ended).
class MemoryCgroup {
 public:
  // Make returns nullopt, with `why` set, where no cgroup can be made.
  static std::optional<MemoryCgroup> Make(size_t limit, std::string& why) {
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    std::string unified;
    std::string memory;
    bool v1 = false;
    while (std::getline(self, line)) {
      if (line.starts_with("0::")) {
        unified = line.substr(3);
      } else if (const size_t at = line.find(":memory:");
                 at != std::string::npos) {
        memory = line.substr(at + 8);
        v1 = true;
      }
    }
    const std::string name =
        "/orvanta-faults-" + std::to_string(::getpid()) + "-" +
        std::to_string(Clock::now().time_since_epoch().count() % 1000000);
    struct Try {
      std::string dir;
      std::string limitFile;
    };
    std::vector<Try> tries;
    if (std::filesystem::exists("/sys/fs/cgroup" + unified + "/memory.max")) {
      tries.push_back({"/sys/fs/cgroup" + unified + name, "memory.max"});
    }
    if (v1) {
      tries.push_back(
          {"/sys/fs/cgroup/memory" + memory + name, "memory.limit_in_bytes"});
    }
    for (const Try& t : tries) {
      std::error_code ec;
      if (!std::filesystem::create_directory(t.dir, ec)) {
        why += t.dir + ": " + ec.message() + "; ";
        continue;
      }
      std::ofstream out(t.dir + "/" + t.limitFile);
      out << limit;
      out.close();
      if (!out) {
        why += t.dir + ": the limit cannot be set; ";
        std::filesystem::remove(t.dir, ec);
        continue;
      }
      return MemoryCgroup(t.dir);
    }
    if (tries.empty()) {
      why = "no memory cgroup controller";
    }
    return std::nullopt;
  }

  MemoryCgroup(MemoryCgroup&& other) noexcept
      : dir_(std::exchange(other.dir_, "")) {}
  MemoryCgroup& operator=(MemoryCgroup&& other) noexcept {
    std::swap(dir_, other.dir_);
    return *this;
  }
  ~MemoryCgroup() {
    for (int i = 0; i < 50 && !dir_.empty(); ++i) {
      if (::rmdir(dir_.c_str()) == 0 || errno == ENOENT) {
        return;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  std::string procs() const { return dir_ + "/cgroup.procs"; }

 private:
  explicit MemoryCgroup(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// A server in a 128 MiB memory cgroup has a request budget of a quarter of
// it, 32 MiB, of which 4 MiB are the reserve: the attacks below at an
// eighth of their size against the 96 MiB of a server without a limit.
constexpr size_t kCgroupBytes = 128u << 20;
constexpr size_t kBudgetMiB = 32;

// StartSmall starts a server whose budget is 32 MiB, or returns nullptr
// with `why` set when this machine cannot make the memory cgroup.
std::unique_ptr<ServerProcess> StartSmall(std::optional<MemoryCgroup>& cgroup,
                                          std::string& why) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // A server built with a sanitizer carries its shadow memory, several
  // times what the service holds: it would not fit the cgroup.
  why = "the server is built with a sanitizer";
  return nullptr;
#endif
  cgroup = MemoryCgroup::Make(kCgroupBytes, why);
  if (!cgroup) {
    return nullptr;
  }
  StartOptions opts;
  opts.cgroupProcs = cgroup->procs();
  return ServerProcess::Start(opts);
}

// StalledUpload sends the header of a 1 MiB verify and 960 KiB of its body,
// then nothing.
std::optional<Connection> StalledUpload(uint16_t port) {
  auto c = Connection::Open(port);
  if (!c) {
    return std::nullopt;
  }
  // A refused upload may be cut off while it sends.
  (void)c->Send(
      "POST /api/verify HTTP/1.1\r\nHost: x\r\nContent-Length: "
      "1048576\r\n\r\n" +
      std::string(960 * 1024, ' '));
  return std::move(*c);
}

// Stalled uploads have spent the budget but for its reserve, and unfinished
// headers of 10 KB, each holding a 16 KiB block, would spend the reserve
// too if they could: a 7 KB ML-DSA-65 verify, whose header is complete and
// whose whole need is small, still gets room.
TEST(FaultsTest, UnfinishedHeadersCannotSpendTheReserve) {
  std::optional<MemoryCgroup> cgroup;
  std::string why;
  auto server = StartSmall(cgroup, why);
  if (!cgroup) {
    GTEST_SKIP() << "not run here (" << why
                 << "); scripts/soak --only reserve runs the full case";
  }
  ASSERT_NE(server, nullptr);
  std::vector<Connection> held;
  for (size_t i = 0; i < kBudgetMiB - 2; ++i) {  // 28 MiB and more asked
    auto c = StalledUpload(server->port());
    ASSERT_TRUE(c);
    held.push_back(std::move(*c));
  }
  const std::string header = "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Pad: " +
                             std::string(10 * 1000, 'a');
  for (int i = 0; i < 700; ++i) {  // 11 MiB asked
    auto c = Connection::Open(server->port());
    ASSERT_TRUE(c) << c.error().message;
    (void)c->Send(header);
    held.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(milliseconds(500));
  const HttpResponse verify =
      request(server->port(), "POST", "/api/verify", MldsaRequest());
  EXPECT_EQ(verify.status, 200) << verify.body;
  EXPECT_NE(verify.body.find("\"valid\": true"), std::string::npos);
}

// AskUntilServed sends a verify of `body` on new connections until it is
// answered 200, waiting out each 503's Retry-After; returns the number of
// tries, or 0 when `tries` did not do.
int AskUntilServed(uint16_t port, const std::string& body, int tries,
                   std::string& last) {
  for (int i = 1; i <= tries; ++i) {
    const HttpResponse r = request(port, "POST", "/api/verify", body);
    if (r.status == 200 &&
        r.body.find("\"valid\": true") != std::string::npos) {
      return i;
    }
    last = std::to_string(r.status) + " " + r.body.substr(0, 80);
    if (r.status != 503) {
      return 0;
    }
    std::this_thread::sleep_for(seconds(std::stoi(r.header("Retry-After"))));
  }
  return 0;
}

// With the budget spent by stalled uploads, a 600 KiB verify (too large
// for the reserve) is served at its first try or after one Retry-After:
// the stalled holders are answered 408 and closed to make room. An upload
// that sends at a fair rate meanwhile is never cut.
TEST(FaultsTest, StalledHoldersGiveWayUnderPressure) {
  std::optional<MemoryCgroup> cgroup;
  std::string why;
  auto server = StartSmall(cgroup, why);
  if (!cgroup) {
    GTEST_SKIP() << "not run here (" << why
                 << "); scripts/soak --only reclaim runs the full case";
  }
  ASSERT_NE(server, nullptr);
  // The fair upload: a 1 MiB verify whose first 600 KiB come at once, so
  // that it holds its room before the budget is spent, and the rest at
  // 160 KiB a second, two and a half times the floor rate.
  std::atomic<int> fairStatus{0};
  std::string fairText = "no answer";
  // Joined however the test ends, an ASSERT's return included.
  std::jthread fair([&] {
    auto c = Connection::Open(server->port());
    if (!c) {
      return;
    }
    const std::string r = VerifyRequest(Padded(1 << 20));
    const size_t first = 600 * 1024;
    if (!c->Send(std::string_view(r).substr(0, first))) {
      return;
    }
    for (size_t at = first; at < r.size(); at += 32 * 1024) {
      std::this_thread::sleep_for(milliseconds(200));
      if (!c->Send(std::string_view(r).substr(at, 32 * 1024))) {
        fairText = "cut while it sent";
        break;
      }
    }
    auto answer = c->ReadResponse(milliseconds(5000));
    if (answer) {
      fairText = answer->body.substr(0, 80);
      fairStatus = answer->status;
    }
  });
  std::this_thread::sleep_for(milliseconds(200));
  std::vector<Connection> stalled;
  for (size_t i = 0; i < kBudgetMiB + 4; ++i) {
    auto c = StalledUpload(server->port());
    ASSERT_TRUE(c);
    stalled.push_back(std::move(*c));
  }
  // Stalled long enough to be judged.
  std::this_thread::sleep_for(milliseconds(1200));
  const std::string body = Padded(600 * 1024);
  for (int i = 0; i < 3; ++i) {
    std::string last;
    EXPECT_GT(AskUntilServed(server->port(), body, 2, last), 0)
        << "try " << i << ": " << last;
  }
  fair.join();
  EXPECT_EQ(fairStatus.load(), 200) << fairText;
  // The stalled ones that held room were cut with a 408 that says so; the
  // others were refused at once.
  int reclaimed = 0;
  for (auto& c : stalled) {
    auto r = c.ReadResponse(milliseconds(50));
    if (r && r->status == 408) {
      ++reclaimed;
      EXPECT_EQ(r->header("Connection"), "close");
      EXPECT_EQ(r->body, "408 Request Timeout");
    } else if (r) {
      EXPECT_EQ(r->status, 503);
    }
  }
  EXPECT_GT(reclaimed, 0);
}

// ---- descriptors ----

// 300 connections that never send a byte, with the server's descriptor
// table full: a new client is answered within 2 s, since connections that
// hold no request give way.
TEST(FaultsTest, SilentConnectionsGiveWayAtTheDescriptorLimit) {
  StartOptions opts;
  opts.maxOpenFiles = 128;
  auto server = ServerProcess::Start(opts);
  ASSERT_NE(server, nullptr);
  std::vector<Connection> silent;
  for (int i = 0; i < 300; ++i) {
    auto c = Connection::Open(server->port());
    ASSERT_TRUE(c) << i << ": " << c.error().message;
    silent.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(milliseconds(200));
  const auto start = Clock::now();
  auto fresh =
      rawRequest(server->port(), "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n",
                 RawOptions{.timeout = milliseconds(2000)});
  const auto took = Clock::now() - start;
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->status, 200);
  EXPECT_LE(took, seconds(2))
      << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
  std::cout << "a new client beside 300 silent connections answered after "
            << std::chrono::duration_cast<milliseconds>(took).count()
            << " ms\n";
}

// 300 connections that each send a header's start and no more, with the
// server's descriptor table full: none holds no request, yet a new client
// is answered within 2 s, since requests that trickle in that slowly are
// closed while the table is full.
TEST(FaultsTest, SlowHeadersGiveWayAtTheDescriptorLimit) {
  StartOptions opts;
  opts.maxOpenFiles = 128;
  auto server = ServerProcess::Start(opts);
  ASSERT_NE(server, nullptr);
  std::vector<Connection> slow;
  for (int i = 0; i < 300; ++i) {
    auto c = Connection::Open(server->port());
    ASSERT_TRUE(c) << i << ": " << c.error().message;
    (void)c->Send("GET /api/health HTTP/1.1\r\nHost: x\r\nX-a: ");
    slow.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(milliseconds(200));
  const auto start = Clock::now();
  auto fresh =
      rawRequest(server->port(), "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n",
                 RawOptions{.timeout = milliseconds(2000)});
  const auto took = Clock::now() - start;
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->status, 200);
  EXPECT_LE(took, seconds(2))
      << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
  std::cout << "a new client beside 300 slow headers answered after "
            << std::chrono::duration_cast<milliseconds>(took).count()
            << " ms\n";
}

// With the table full of connections in the middle of their requests'
// bodies (none of which may be shed or closed for its descriptor), a
// request for a file not opened before is still served: accepting stops
// short of a reserve kept for file opens. The file's request is one with
// a body of one byte, which comes last.
TEST(FaultsTest, AFileOpensWithTheTableFull) {
  const std::string file(100 * 1000, 'd');
  StartOptions opts;
  opts.files = {{"data.bin", file}};
  // Room for a few connections beside the server's own descriptors (per
  // loop a listening socket, libuv's epoll set, wake-up descriptor and the
  // descriptor it sets aside) and the reserve.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  opts.maxOpenFiles = 40 + 5 * CPU_COUNT(&cpus);
  auto server = ServerProcess::Start(opts);
  ASSERT_NE(server, nullptr);
  auto asking = Connection::Open(server->port());
  ASSERT_TRUE(asking);
  // Answered once first, so it is known to be accepted before the table
  // fills: each loop accepts from a queue of its own, and one that comes to
  // its queue late finds the table full and the reserve kept.
  ASSERT_TRUE(asking->Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto health = asking->ReadResponse(milliseconds(5000));
  ASSERT_TRUE(health) << health.error().message;
  ASSERT_EQ(health->status, 200);
  ASSERT_TRUE(asking->Send(
      "GET /data.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n"));
  std::this_thread::sleep_for(milliseconds(100));
  std::vector<Connection> busy;
  for (int i = 0; i < 100; ++i) {
    auto c = Connection::Open(server->port());
    ASSERT_TRUE(c) << i << ": " << c.error().message;
    (void)c->Send(
        "POST /api/verify HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
        "\r\n{");
    busy.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(asking->Send("x"));
  auto r = asking->ReadResponse(milliseconds(3000));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200) << r->body.substr(0, 80);
  EXPECT_TRUE(r->body == file) << r->body.size() << " body bytes";
}

}  // namespace
}  // namespace orvanta::test
