#include "http/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/event_loop.h"
#include "http/loop_context.h"
#include "http/request_budget.h"
#include "http/shed_list.h"
#include "metrics/metrics.h"

namespace orvanta::http {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// Answers "ok", or 4 MiB for /big, so that a client that does not read
// holds the write.
void Answer(ResponseWriter& w, const Request& r) {
  if (r.path == "/big") {
    (void)w.Write(std::string(4 << 20, 'x'));
    return;
  }
  (void)w.Write("ok");
}

// The loop's block pool allocates here: while failBlocks is set every
// allocation fails, as when the system's memory has run out.
std::atomic<bool> failBlocks{false};
std::atomic<int> failedBlocks{0};
void* TestAllocate(size_t bytes) {
  if (failBlocks.load()) {
    failedBlocks.fetch_add(1);
    return nullptr;
  }
  return std::malloc(bytes);
}
void TestRelease(void* block) { std::free(block); }

// SessionTest runs one event loop on a thread of its own and serves one
// end of a local socket pair with a real session; the test speaks HTTP on
// the other end.
// RefusalsTimed is how many refusals the duration histogram holds (a
// series is written once it has a count).
double RefusalsTimed() {
  const std::string series =
      "orvanta_request_duration_seconds_count{route=\"refused\"} ";
  const std::string text = metrics::Render();
  const size_t at = text.find(series);
  return at == std::string::npos
             ? 0
             : std::strtod(text.c_str() + at + series.size(), nullptr);
}

class SessionTest : public ::testing::Test {
 protected:
  // The loop's reclaimer watches `budget`.
  explicit SessionTest(RequestBudget& budget = RequestBudget::Process())
      : context_(loop_, budget, {&TestAllocate, &TestRelease}) {}

  void TearDown() override {
    if (client_ >= 0) {
      ::close(client_);
    }
    loop_.Stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Serve starts the loop and a session on a local socket pair, or over
  // loopback TCP when `tcp` (for what only TCP does: a reset, a small
  // receive buffer); the client end is client_.
  void Serve(const SessionOptions& opts, RequestHandler handler = Answer,
             bool tcp = false, int buffers = 0, int* serverSide = nullptr) {
    handler_ = std::move(handler);
    opts_ = opts;
    client_ = Connect(tcp, buffers, serverSide);
    thread_ = std::thread([this] { context_.Run(); });
  }

  // Connect starts one more session on the loop and returns its client end.
  // `buffers` sets the server's send buffer, and over TCP the client's
  // receive buffer. `serverSide`, when given, gets a duplicate of the
  // server's end, for the test to fill its send side.
  int Connect(bool tcp = false, int buffers = 0, int* serverSide = nullptr) {
    int fds[2] = {-1, -1};
    if (tcp) {
      TcpPair(fds, buffers);
    } else {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      if (buffers > 0) {
        ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffers, sizeof buffers);
      }
    }
    const int server = fds[1];
    if (serverSide != nullptr) {
      *serverSide = ::dup(server);
    }
    loop_.Post([this, server] {
      (void)StartSession(context_, UniqueFd(server), "peer", handler_, opts_);
    });
    return fds[0];
  }

  // TcpPair connects two loopback TCP sockets: fds[0] the client's (its
  // receive buffer set first when `rcvbuf`), fds[1] the server's.
  static void TcpPair(int fds[2], int rcvbuf) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len),
              0);
    fds[0] = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) {
      ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    ASSERT_EQ(::connect(fds[0], reinterpret_cast<sockaddr*>(&addr), len), 0);
    fds[1] = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(fds[1], 0);
    if (rcvbuf > 0) {
      ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &rcvbuf, sizeof rcvbuf);
    }
    ::close(listener);
  }

  // WaitSessions waits up to 2 s until the loop holds `n` sessions.
  bool WaitSessions(size_t n) {
    const auto start = Steady::now();
    while (context_.connections() != n) {
      if (Steady::now() - start > milliseconds(2000)) {
        return false;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }

  void Send(std::string_view bytes) {
    ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // ReadUntilClosed reads until the server closes, for at most `limit`;
  // the time of the close is kept in closedAfter (unset on time-out).
  std::string ReadUntilClosed(milliseconds limit) {
    std::string out;
    const auto start = Steady::now();
    closedAfter_.reset();
    char buf[65536];
    while (Steady::now() - start < limit) {
      pollfd p{client_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        continue;
      }
      const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
      if (n <= 0) {
        closedAfter_ =
            std::chrono::duration_cast<milliseconds>(Steady::now() - start);
        closedErrno_ = n < 0 ? errno : 0;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // ReadAnswer reads until `bytes` of answer have arrived or 10 s pass.
  std::string ReadAnswer(size_t bytes) {
    std::string out;
    char buf[4096];
    const auto start = Steady::now();
    while (out.size() < bytes && Steady::now() - start < milliseconds(10000)) {
      pollfd p{client_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        continue;
      }
      const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
      if (n <= 0) {
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Short time-outs; each check allows some slack for a busy machine.
  static SessionOptions Short() {
    SessionOptions o;
    o.readTimeout = milliseconds(400);
    o.writeTimeout = milliseconds(400);
    o.idleTimeout = milliseconds(600);
    o.parkAfter = milliseconds(100);
    o.lingerTimeout = milliseconds(400);
    return o;
  }

  // A late bound only: a loaded machine runs a timer late, never early.
  static constexpr milliseconds kSlack{1000};
  // The loop's clock counts whole milliseconds: a time-out armed at
  // 10.9 ms on the steady clock counts from 10 ms.
  static constexpr milliseconds kGrain{1};

  EventLoop loop_;
  LoopContext context_;
  std::thread thread_;
  RequestHandler handler_;
  SessionOptions opts_;
  int client_ = -1;
  std::optional<milliseconds> closedAfter_;
  int closedErrno_ = 0;  // 0 for the end of the stream, else recv's error
};

constexpr std::string_view kOkAnswerEnd = "\r\n\r\nok";
constexpr std::string_view kUnavailableAnswer =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nRetry-After: 1\r\n"
    "Content-Length: 23\r\n\r\n503 Service Unavailable";

TEST_F(SessionTest, UnfinishedHeaderIsClosedWithoutAnswerAtReadTimeout) {
  const auto opts = Short();
  const auto start = Steady::now();
  Serve(opts);
  Send("GET / HTTP/1.1\r\nHost: x\r\n");
  const std::string seen = ReadUntilClosed(milliseconds(3000));
  const auto took = Steady::now() - start;
  ASSERT_TRUE(closedAfter_) << "never closed";
  EXPECT_EQ(seen, "");
  EXPECT_GE(took, opts.readTimeout - kGrain);
  EXPECT_LE(took, opts.readTimeout + kSlack);
}

TEST_F(SessionTest, ClientThatDoesNotReadIsCutAtWriteTimeout) {
  const auto opts = Short();
  Serve(opts);
  const auto start = Steady::now();
  Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(opts.writeTimeout + kSlack);
  // The session gave up: what is left to read ends before the whole body.
  const std::string seen = ReadUntilClosed(milliseconds(3000));
  ASSERT_TRUE(closedAfter_) << "never closed";
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(seen.size(), size_t{4 << 20});
  EXPECT_LE(Steady::now() - start, opts.writeTimeout + kSlack + kSlack);
}

TEST_F(SessionTest, KeptAliveConnectionIsClosedAtIdleTimeout) {
  const auto opts = Short();
  Serve(opts);
  Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string first = ReadAnswer(1);
  const auto answered = Steady::now();
  std::string seen = first + ReadUntilClosed(milliseconds(3000));
  const auto took = Steady::now() - answered;
  ASSERT_TRUE(closedAfter_) << "never closed";
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(seen.ends_with(kOkAnswerEnd)) << seen;
  // Parked after parkAfter, closed at the idle time-out all the same.
  EXPECT_GE(took, opts.idleTimeout - milliseconds(50));
  EXPECT_LE(took, opts.idleTimeout + kSlack);
}

TEST_F(SessionTest, IdleConnectionIsServedAfterItWasParked) {
  const auto opts = Short();
  Serve(opts);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = ReadAnswer(1);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
    std::this_thread::sleep_for(opts.parkAfter + milliseconds(100));
  }
}

// Each request of a kept-alive connection has its own time-outs: one whose
// header arrives in two parts, across the time the previous request's
// idle wait would have parked it, is still read whole.
TEST_F(SessionTest, SlowHeaderOfALaterRequestIsReadPastTheEarlierWait) {
  auto opts = Short();
  opts.readTimeout = milliseconds(1500);
  opts.parkAfter = milliseconds(100);
  Serve(opts);
  Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ReadAnswer(1).starts_with("HTTP/1.1 200 OK\r\n"));
  std::this_thread::sleep_for(milliseconds(30));
  Send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(opts.parkAfter * 4);
  Send("Host: x\r\n\r\n");
  const std::string answer = ReadAnswer(1);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

// After an answer that ends a connection the client did not ask to end,
// the session stops sending and drains what the client still sends until
// the linger time-out, then closes.
TEST_F(SessionTest, LingerDrainsThenClosesAtLingerTimeout) {
  const auto opts = Short();
  Serve(opts);
  const double timed = RefusalsTimed();
  Send("GET / HTTP/2.0\r\nHost: x\r\n\r\n");
  const auto start = Steady::now();
  const std::string seen = ReadUntilClosed(milliseconds(2000));
  // The answer whole, then the end of what the server sends.
  ASSERT_TRUE(closedAfter_);
  EXPECT_EQ(RefusalsTimed(), timed + 1);  // refused before the header's end
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 505 ")) << seen;
  EXPECT_TRUE(seen.ends_with("\r\n\r\n505 HTTP Version Not Supported")) << seen;
  // Bytes sent now are read and dropped while the connection lingers; once
  // it is closed a send fails.
  std::optional<milliseconds> refusedAfter;
  while (Steady::now() - start < milliseconds(3000)) {
    if (::send(client_, "junk", 4, MSG_NOSIGNAL) < 0) {
      refusedAfter =
          std::chrono::duration_cast<milliseconds>(Steady::now() - start);
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(refusedAfter) << "never closed";
  EXPECT_GE(*refusedAfter, opts.lingerTimeout - milliseconds(50));
  EXPECT_LE(*refusedAfter, opts.lingerTimeout + kSlack);
}

// A client that asked to close, and sent nothing after its request, gets
// its answer and the close at once, without waiting for its own close.
TEST_F(SessionTest, ClientThatAskedToCloseIsClosedAtOnce) {
  auto opts = Short();
  opts.lingerTimeout = milliseconds(5000);
  Serve(opts);
  Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string seen = ReadUntilClosed(milliseconds(2000));
  ASSERT_TRUE(closedAfter_);
  EXPECT_TRUE(seen.ends_with(kOkAnswerEnd)) << seen;
  EXPECT_LT(*closedAfter_, opts.lingerTimeout / 2);
}

// Shedding passes over a connection whose request waits unread in the
// socket: it only looks silent because its loop has not read it yet. The
// shed runs in a turn that the test holds until the bytes are there, so
// the loop cannot read them first.
TEST_F(SessionTest, SheddingSparesAConnectionWhoseRequestWaitsUnread) {
  Serve(Short());
  ASSERT_TRUE(WaitSessions(1));
  std::atomic<bool> holding{false};
  std::atomic<bool> sent{false};
  std::atomic<int> shed{-1};
  loop_.Post([&] {
    holding = true;
    const auto start = Steady::now();
    while (!sent && Steady::now() - start < milliseconds(5000)) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    // Well past the silent grace, so only the waiting bytes spare it.
    shed = static_cast<int>(
        context_.shed().Shed(1, ShedList::Clock::now() + milliseconds(1000)));
  });
  while (!holding) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  sent = true;
  const std::string seen = ReadAnswer(kOkAnswerEnd.size());
  EXPECT_EQ(shed.load(), 0);
  EXPECT_TRUE(seen.ends_with(kOkAnswerEnd)) << seen;
}

// A body that needs more room than the budget has left is refused at once
// by the HTTP layer, without reaching the handler; a small one still fits.
TEST_F(SessionTest, BodyPastTheBudgetIsRefusedWith503) {
  RequestBudget budget(64 * 1024, 0);
  auto opts = Short();
  opts.budget = &budget;
  std::atomic<int> handled{0};
  Serve(opts, [&handled](ResponseWriter& w, const Request& r) {
    ++handled;
    (void)w.Write(std::to_string(r.body.size()));
  });
  Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10000\r\n\r\n" +
       std::string(10000, 'a'));
  const std::string small = ReadAnswer(1);
  EXPECT_TRUE(small.ends_with("\r\n\r\n10000")) << small;
  const double timed = RefusalsTimed();
  const std::string body(200 * 1024, 'b');
  Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
       std::to_string(body.size()) + "\r\n\r\n");
  // The client may be cut off while it sends; the answer is there to read.
  (void)::send(client_, body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  const std::string seen = ReadUntilClosed(milliseconds(3000));
  EXPECT_EQ(seen, kUnavailableAnswer);
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(RefusalsTimed(), timed + 1);  // refused after the header's end
  // Everything taken has been given back.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(budget.used(), 0u);
}

// A request whose body needs a new block when the memory has run out is
// refused (503), with the budget's room given back, and its connection
// ends; the loop and its other connections live on, and once memory is
// there again they are served as before. A body by length grows the
// connection's buffer, a chunked one the parser's.
TEST_F(SessionTest, AFailedAllocationRefusesThatRequestWith503) {
  struct Case {
    const char* name;
    std::string request;
  };
  const std::string body(10000, 'a');
  const Case cases[] = {
      {"length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10000\r\n\r\n" + body},
      {"chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2710\r\n" +
           body + "\r\n0\r\n\r\n"},
  };
  RequestBudget budget(64 << 20, 0);
  SessionOptions opts;
  opts.budget = &budget;
  std::atomic<int> handled{0};
  Serve(opts, [&handled](ResponseWriter& w, const Request& r) {
    ++handled;
    (void)w.Write(std::to_string(r.body.size()));
  });
  const int served = client_;
  Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ReadAnswer(1).ends_with("\r\n\r\n0"));
  struct NoBlocks {
    NoBlocks() { failBlocks = true; }
    ~NoBlocks() { failBlocks = false; }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = Connect();
    failedBlocks = 0;
    std::string seen;
    {
      const NoBlocks none;
      Send(c.request);
      seen = ReadUntilClosed(milliseconds(3000));
    }
    ASSERT_TRUE(closedAfter_) << "never closed";
    EXPECT_EQ(closedErrno_, 0) << std::strerror(closedErrno_);
    EXPECT_EQ(seen, kUnavailableAnswer);
    EXPECT_GT(failedBlocks.load(), 0);
    ::close(client_);
  }
  client_ = served;
  ASSERT_TRUE(WaitSessions(1));
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(handled.load(), 1);
  // The connection that was open all along is served, its body in a new
  // block.
  Send(cases[0].request);
  EXPECT_TRUE(ReadAnswer(1).ends_with("\r\n\r\n10000"));
}

// A body that stalls reaches the handler at the read time-out as a read
// failure; its answer is written, then the connection closes.
TEST_F(SessionTest, StalledBodyReachesTheHandlerAtTheReadTimeout) {
  const auto opts = Short();
  // The read time-out counts from the session's start.
  const auto start = Steady::now();
  Serve(opts, [](ResponseWriter& w, const Request& r) {
    (void)w.Write(r.bodyFailure ? r.bodyFailure->message : "whole");
  });
  Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  const std::string seen = ReadUntilClosed(milliseconds(3000));
  const auto took = Steady::now() - start;
  ASSERT_TRUE(closedAfter_) << "never closed";
  EXPECT_TRUE(seen.ends_with("\r\n\r\nThe socket was closed due to a timeout"))
      << seen;
  EXPECT_NE(seen.find("Connection: close\r\n"), std::string::npos) << seen;
  EXPECT_GE(took, opts.readTimeout - kGrain);
  EXPECT_LE(took, opts.readTimeout + kSlack);
}

// SendCapacity is how many bytes one non-blocking send puts into an empty
// local socket whose send buffer is set to `sendBuffer`.
size_t SendCapacity(int sendBuffer) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  const std::string bytes(4 << 20, 'x');
  const ssize_t n = ::send(fds[1], bytes.data(), bytes.size(), MSG_DONTWAIT);
  ::close(fds[0]);
  ::close(fds[1]);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// A header refused on a later request of a kept-alive connection is
// answered within a write time-out of its own, not what is left of the
// previous request's. The previous answer fills the server's send side to
// the byte, so the refusal waits for the client, which reads long after
// the previous request's deadline has passed.
TEST_F(SessionTest, RefusalOnAKeptAliveConnectionHasItsOwnWriteTimeout) {
  constexpr int kSendBuffer = 32 << 10;
  constexpr std::string_view kRefusal =
      "HTTP/1.1 400 Bad Request\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: 15\r\n\r\n400 Bad Request";
  const size_t capacity = SendCapacity(kSendBuffer);
  ASSERT_GT(capacity, 1000u);
  {
    // What fills an empty server end in one write leaves no room for the
    // refusal.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &kSendBuffer,
                 sizeof kSendBuffer);
    const std::string fill(capacity, 'x');
    EXPECT_EQ(::send(fds[1], fill.data(), fill.size(), MSG_DONTWAIT),
              static_cast<ssize_t>(capacity));
    const ssize_t more =
        ::send(fds[1], kRefusal.data(), kRefusal.size(), MSG_DONTWAIT);
    const int err = errno;
    EXPECT_EQ(more, -1);
    EXPECT_EQ(err, EAGAIN);
    ::close(fds[0]);
    ::close(fds[1]);
  }
  SessionOptions opts;
  opts.writeTimeout = milliseconds(1000);
  opts.readTimeout = milliseconds(20000);
  opts.parkAfter = milliseconds(20000);
  // Answers /size/N with N bytes.
  Serve(
      opts,
      [](ResponseWriter& w, const Request& r) {
        (void)w.Write(std::string(std::stoul(r.path.substr(6)), 'x'));
      },
      false, kSendBuffer);
  // A first answer, read whole, tells the length of the answers' head for
  // bodies of as many digits.
  const size_t probe = capacity - 200;
  Send("GET /size/" + std::to_string(probe) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string seen = ReadAnswer(probe);
  const size_t head = seen.find("\r\n\r\n") + 4;
  ASSERT_GT(head, 4u);
  seen += ReadAnswer(head + probe - seen.size());
  ASSERT_EQ(seen.size(), head + probe);
  const size_t body = capacity - head;
  ASSERT_EQ(std::to_string(body).size(), std::to_string(probe).size());
  // The next answer fills the server's send side; the client does not read
  // it until well after its write deadline, then sends a header the
  // server refuses.
  Send("GET /size/" + std::to_string(body) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(opts.writeTimeout + milliseconds(500));
  Send("GET / HTTP/1.1\r\nHost x\r\n\r\n");
  std::this_thread::sleep_for(milliseconds(300));
  seen = ReadUntilClosed(milliseconds(5000));
  ASSERT_TRUE(closedAfter_) << "never closed";
  EXPECT_EQ(closedErrno_, 0) << std::strerror(closedErrno_);
  ASSERT_GE(seen.size(), capacity);
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 200 OK\r\n")) << seen.substr(0, 200);
  EXPECT_EQ(seen.substr(capacity), kRefusal);
}

// Pipelined requests sent at once to a client that reads only later: the
// answers fill its socket, the session waits for room and goes on, past
// the requests it serves in one turn, every answer whole and in order.
TEST_F(SessionTest, PipelinedRequestsToALateReaderAreAnsweredInOrder) {
  for (const int n : {17, 100}) {
    SCOPED_TRACE(n);
    if (thread_.joinable()) {
      ::close(client_);
      client_ = Connect();
    } else {
      auto opts = Short();
      opts.writeTimeout = milliseconds(10000);  // not what is tested here
      Serve(opts, [](ResponseWriter& w, const Request& r) {
        std::string body = "answer" + r.path;
        body.resize(8 << 10, '.');
        (void)w.Write(body);
      });
    }
    std::string requests;
    for (int i = 0; i < n; ++i) {
      requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    Send(requests);
    std::this_thread::sleep_for(milliseconds(200));
    // Every answer has a header of the same length (its Date too) and
    // 8 KiB.
    std::string seen = ReadAnswer(static_cast<size_t>(n) * (8 << 10));
    const size_t each = seen.find("\r\n\r\n") + 4 + (8 << 10);
    const size_t all = static_cast<size_t>(n) * each;
    if (seen.size() < all) {
      seen += ReadAnswer(all - seen.size());
    }
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
      const size_t head = seen.find("\r\n\r\n", at);
      ASSERT_NE(head, std::string::npos) << "answer " << i;
      const std::string want = "answer/" + std::to_string(i) + ".";
      ASSERT_EQ(seen.compare(head + 4, want.size(), want), 0) << "answer " << i;
      at = head + 4 + (8 << 10);
    }
    EXPECT_EQ(at, seen.size());
  }
}

// A large answer to a client that reads late arrives whole: the session
// writes what the socket takes and waits for room for the rest.
TEST_F(SessionTest, LargeAnswerToALateReaderArrivesWhole) {
  auto opts = Short();
  opts.writeTimeout = milliseconds(10000);  // not what is tested here
  Serve(opts);
  Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(milliseconds(150));
  std::string seen = ReadAnswer(4 << 20);
  const size_t head = seen.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  const size_t whole = head + 4 + (4 << 20);
  if (seen.size() < whole) {
    seen += ReadAnswer(whole - seen.size());
  }
  EXPECT_EQ(seen.size(), whole);
}

// The peer's end alone, whatever the session was doing, ends the session
// without an answer: before a byte, between requests, inside a header.
TEST_F(SessionTest, ThePeersEndAloneEndsTheSession) {
  struct Case {
    const char* name;
    std::string_view before;
  };
  const Case cases[] = {
      {"silent", ""},
      {"idle", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"inside a header", "GET / HTTP/1.1\r\nHo"},
  };
  Serve(Short());
  ::close(client_);
  ASSERT_TRUE(WaitSessions(0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = Connect();
    ASSERT_TRUE(WaitSessions(1));
    Send(c.before);
    if (c.before.ends_with("\r\n\r\n")) {
      EXPECT_TRUE(ReadAnswer(1).starts_with("HTTP/1.1 200 OK"));
    }
    ::shutdown(client_, SHUT_WR);
    EXPECT_TRUE(WaitSessions(0));
    if (!c.before.ends_with("\r\n\r\n")) {
      EXPECT_EQ(ReadUntilClosed(milliseconds(500)), "");
    }
    ::close(client_);
  }
  client_ = -1;
}

// A reset in the middle of a body ends the session; the handler never
// sees the request.
TEST_F(SessionTest, AResetInsideABodyEndsTheSessionUnanswered) {
  int handled = 0;
  Serve(
      Short(),
      [&handled](ResponseWriter& w, const Request&) {
        ++handled;
        (void)w.Write("ok");
      },
      true);
  ASSERT_TRUE(WaitSessions(1));
  Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
  std::this_thread::sleep_for(milliseconds(50));
  const linger reset{1, 0};
  ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(client_);
  client_ = -1;
  EXPECT_TRUE(WaitSessions(0));
  EXPECT_EQ(handled, 0);
}

// While it lingers, a client that keeps sending is cut once it has sent
// the linger bytes, long before the linger time-out.
TEST_F(SessionTest, LingerEndsPastItsByteCap) {
  auto opts = Short();
  opts.lingerTimeout = milliseconds(6000);
  opts.lingerBytes = 64 << 10;
  Serve(opts);
  Send("GET / HTTP/2.0\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ReadAnswer(1).starts_with("HTTP/1.1 505 "));
  const auto start = Steady::now();
  const std::string junk(4096, 'j');
  size_t sent = 0;
  while (Steady::now() - start < milliseconds(5000)) {
    const ssize_t n = ::send(client_, junk.data(), junk.size(), MSG_NOSIGNAL);
    if (n < 0) {
      break;
    }
    sent += static_cast<size_t>(n);
  }
  EXPECT_LT(Steady::now() - start, opts.lingerTimeout / 2);
  EXPECT_GE(sent, opts.lingerBytes);
  EXPECT_TRUE(WaitSessions(0));
}

// An answer that ends the connection, to a client whose receive buffer is
// small and that sends one more byte after its request (the CRLF a client
// may send after a body, a late pipelined request): the client reads the
// answer whole, then the end of the stream, never a reset.
TEST_F(SessionTest, ALateByteAfterAClosingRequestLeavesTheAnswerWhole) {
  const std::string_view requests[] = {
      "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /big HTTP/1.0\r\n\r\n",
  };
  auto opts = Short();
  opts.writeTimeout = milliseconds(20000);
  opts.lingerTimeout = milliseconds(5000);
  Serve(opts, Answer, true);
  ::close(client_);
  for (const std::string_view request : requests) {
    SCOPED_TRACE(request);
    client_ = Connect(true, 4096);
    Send(request);
    std::this_thread::sleep_for(milliseconds(200));
    Send("\r\n");
    const std::string seen = ReadUntilClosed(milliseconds(20000));
    ASSERT_TRUE(closedAfter_) << "never closed";
    EXPECT_EQ(closedErrno_, 0) << std::strerror(closedErrno_);
    const size_t head = seen.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(seen.size() - head - 4, size_t{4 << 20});
    ::close(client_);
  }
  client_ = -1;
}

// An exception inside one connection's event (here from a handler's write
// failure callback, run when the client has gone) ends that connection and
// nothing else: the loop serves the next one.
TEST_F(SessionTest, AnExceptionInAConnectionEndsOnlyThatConnection) {
  Serve(Short(), [](ResponseWriter& w, const Request& r) {
    w.OnWriteFailure([](const Error&) { throw std::runtime_error("late"); });
    Answer(w, r);
  });
  Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_FALSE(ReadAnswer(1).empty());
  const linger reset{1, 0};
  ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(client_);
  ASSERT_TRUE(WaitSessions(0));
  client_ = Connect();
  Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ReadAnswer(1).starts_with("HTTP/1.1 200 OK")) << "loop gone";
}

// FillSendSide writes into `server`, a duplicate of a session's end of a
// local socket pair, until its send side takes no more, then closes the
// duplicate; returns the bytes written, which its client reads first.
size_t FillSendSide(int server) {
  const std::string junk(16 << 10, 'f');
  size_t sent = 0;
  for (;;) {
    const ssize_t n =
        ::send(server, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    sent += static_cast<size_t>(n);
  }
  ::close(server);
  return sent;
}

constexpr std::string_view kReclaimedAnswer =
    "HTTP/1.1 408 Request Timeout\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "Content-Length: 19\r\n\r\n408 Request Timeout";

// The files the handler of PressureTest answers /file with that are still
// open (held by an answer).
std::atomic<int> openFiles{0};

// Answers /size/N with N bytes, /file with the start of a file, anything
// else with the size of its body.
void Sized(ResponseWriter& w, const Request& r) {
  if (r.path.starts_with("/size/")) {
    (void)w.Write(std::string(std::stoul(r.path.substr(6)), 'x'));
    return;
  }
  if (r.path == "/file") {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    std::shared_ptr<const int> file(new int(fd), [](const int* p) {
      ::close(*p);
      delete p;
      --openFiles;
    });
    ++openFiles;
    (void)w.WriteFile(FileSegment{file, 0, 1000});
    return;
  }
  (void)w.Write(std::to_string(r.body.size()));
}

// PressureTest serves sessions on a small budget that the loop's reclaimer
// watches: one refused request puts it under pressure for a while, and
// the requests that send slowest are cut.
class PressureTest : public SessionTest {
 protected:
  PressureTest() : SessionTest(Budget()) {}

  static RequestBudget& Budget() {
    static RequestBudget budget(1 << 20, 0);
    return budget;
  }
  // The linger is long, so room given back by the end of the connection
  // is told apart from room given back by the refusal.
  static SessionOptions Options() {
    SessionOptions o;
    o.budget = &Budget();
    o.lingerTimeout = milliseconds(5000);
    return o;
  }

  // Refused sends, on a connection of its own, a body the budget has no
  // room for, and reads its 503.
  void Refused() {
    const int c = Connect();
    const std::string head =
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n";
    ASSERT_EQ(::send(c, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    const std::string body(64 << 10, 'r');
    std::string seen;
    const auto start = Steady::now();
    while (!seen.ends_with("503 Service Unavailable") &&
           Steady::now() - start < milliseconds(5000)) {
      (void)::send(c, body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 1) > 0) {
        char buf[4096];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          break;
        }
        seen.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(c);
    EXPECT_EQ(seen, kUnavailableAnswer);
  }
};

// A request whose 100 Continue waits for a client that does not read is
// cut by the reclaimer: its 408 follows the 100 Continue once the client
// reads, then the end of the stream; the second write waits for the first
// (libuv must never see one request queued twice). Its header is over the
// first read buffer, so it holds pooled room.
TEST_F(PressureTest, ARequestCutWhileItsContinueWaitsGets408AfterIt) {
  int server = -1;
  Serve(Options(), Sized, false, 32 << 10, &server);
  const size_t filled = FillSendSide(server);
  ASSERT_GT(filled, 0u);
  const auto start = Steady::now();
  Send(
      "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Length: 100000\r\nX-Pad: " +
      std::string(5 << 10, 'p') + "\r\n\r\n");
  Refused();
  std::this_thread::sleep_until(start + milliseconds(1300));
  const std::string seen = ReadUntilClosed(milliseconds(3000));
  ASSERT_TRUE(closedAfter_) << "never closed";
  EXPECT_EQ(closedErrno_, 0) << std::strerror(closedErrno_);
  ASSERT_GE(seen.size(), filled);
  EXPECT_EQ(seen.substr(filled),
            "HTTP/1.1 100 Continue\r\n\r\n" + std::string(kReclaimedAnswer));
  EXPECT_EQ(Budget().used(), 0u);
}

// Under pressure every stalled holder of the budget is cut with a 408
// within a tick of being judged (1 s after its request began), wherever
// its request began: first on its connection, parsed pipelined behind a
// GET, or in a later turn past the requests served in one. Its room (the
// read buffer, the parser's for a chunked body) is back when the 408 is
// handed to the kernel, or before it is when the client does not read,
// not when the connection ends. A kept-alive connection that waits holds
// no pooled room and no file of its last answer.
TEST_F(PressureTest, StalledHoldersAreCutAndTheirRoomIsBackAtOnce) {
  struct Case {
    std::string name;
    std::string sent;
    bool full = false;  // the server's send side is full when the 408 is due
    int client = -1;
    int server = -1;
    std::string seen;
    std::optional<milliseconds> answeredAfter;
    bool closed = false;
  };
  auto opts = Options();
  opts.parkAfter = milliseconds(300);
  std::atomic<int> bodies{0};
  Serve(opts, [&bodies](ResponseWriter& w, const Request& r) {
    if (r.method == "POST" && r.path == "/up") {
      ++bodies;
    }
    Sized(w, r);
  });
  // A kept-alive connection, after a body in pooled room and a file,
  // waits holding no file, and pooled room only up to keptChunk (the
  // budget is not spent) until it parks.
  Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 40000\r\n\r\n" +
       std::string(40000, 'k') + "GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string idle;
  for (size_t at = 0; at == 0 || idle.size() < at + 1000;) {
    const std::string more = ReadAnswer(1);
    ASSERT_FALSE(more.empty()) << idle.substr(0, 300);
    idle += more;
    const size_t second = idle.find("HTTP/1.1", 1);
    at = second == std::string::npos ? 0 : idle.find("\r\n\r\n", second) + 4;
  }
  EXPECT_NE(idle.find("\r\n\r\n40000HTTP/1.1 200 OK"), std::string::npos);
  const int idleClient = client_;
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_LE(Budget().used(), opts.keptChunk) << "held by a connection idle";
  EXPECT_EQ(openFiles.load(), 0) << "a file held past its answer";
  std::this_thread::sleep_for(opts.parkAfter);
  EXPECT_EQ(Budget().used(), 0u) << "held by a connection parked";

  const std::string get = "GET /size/10 HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string gets;
  for (int i = 0; i < 16; ++i) {
    gets += get;
  }
  const std::pair<std::string, std::string> where[] = {
      {"alone", ""}, {"behind a GET", get}, {"past the inline cap", gets}};
  const std::pair<std::string, std::string> bodyOf[] = {
      {"by length",
       "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
           std::string(30 << 10, 'a')},
      {"chunked",
       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "100000\r\n" +
           std::string(30 << 10, 'a')}};
  std::vector<Case> cases;
  for (const auto& [w, before] : where) {
    for (const auto& [b, post] : bodyOf) {
      for (const bool full : {false, true}) {
        Case c;
        c.name = w + ", " + b + (full ? ", send side full" : "");
        c.sent = before + post;
        c.full = full;
        cases.push_back(std::move(c));
      }
    }
  }
  const size_t baseline = Budget().used();
  const auto start = Steady::now();
  for (Case& c : cases) {
    c.client = Connect(false, 32 << 10, c.full ? &c.server : nullptr);
    ASSERT_EQ(::send(c.client, c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.sent.size()));
  }
  Refused();
  std::this_thread::sleep_until(start + milliseconds(300));
  for (Case& c : cases) {
    if (c.full) {
      ASSERT_GT(FillSendSide(c.server), 0u);
    }
  }
  // Each client that reads gets its answers and the 408, then the end.
  while (Steady::now() - start < milliseconds(4000)) {
    bool waiting = false;
    for (Case& c : cases) {
      if (c.full || c.closed) {
        continue;
      }
      waiting = true;
      pollfd p{c.client, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) {
        continue;
      }
      char buf[4096];
      const ssize_t n = ::recv(c.client, buf, sizeof buf, 0);
      if (n <= 0) {
        c.closed = true;
        continue;
      }
      c.seen.append(buf, static_cast<size_t>(n));
      if (!c.answeredAfter && c.seen.ends_with(kReclaimedAnswer)) {
        c.answeredAfter =
            std::chrono::duration_cast<milliseconds>(Steady::now() - start);
      }
    }
    if (!waiting) {
      break;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  const auto lastAnswer = Steady::now();
  // One tick of the loop's reclaimer after the last 408: the room of every
  // holder is back, the unread 408s still waiting included.
  std::this_thread::sleep_until(lastAnswer + milliseconds(250));
  EXPECT_EQ(Budget().used(), baseline);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.full) {
      client_ = c.client;
      c.seen = ReadUntilClosed(milliseconds(3000));
      c.closed = closedAfter_.has_value();
      client_ = -1;
    } else {
      EXPECT_TRUE(c.answeredAfter) << "no 408";
      EXPECT_LE(c.answeredAfter.value_or(milliseconds(99999)),
                milliseconds(1250) + kSlack / 4);
    }
    EXPECT_TRUE(c.closed);
    EXPECT_TRUE(c.seen.ends_with(kReclaimedAnswer)) << c.seen.substr(0, 200);
    ::close(c.client);
  }
  client_ = idleClient;
  EXPECT_EQ(bodies.load(), 0);
}

// Deferred holds the answers a handler deferred (Deferral::Hold), for the
// test to finish from the loop's thread; Drop counts the ones whose session
// closed first.
struct Deferred final : Deferral::Holder {
  void Drop() noexcept override { drops.fetch_add(1); }

  std::vector<std::pair<Deferral*, std::string>> held;  // the loop's thread
  std::atomic<int> calls{0};
  std::atomic<int> drops{0};
  std::vector<int> finishedWith;  // the hooks' statuses, the loop's thread
};

// DeferEvery returns a handler that defers every answer into `d`.
RequestHandler DeferEvery(Deferred& d) {
  return [&d](ResponseWriter& w, const Request& r) {
    d.calls.fetch_add(1);
    Deferral* later = w.Defer();
    ASSERT_NE(later, nullptr);
    later->Hold(d);
    later->OnFinish(
        [&d](const Request&, int status) { d.finishedWith.push_back(status); });
    d.held.emplace_back(later, r.path);
  };
}

// OnLoop runs `fn` on the loop's thread and waits for it.
template <class Fn>
void OnLoop(EventLoop& loop, Fn fn) {
  std::atomic<bool> done{false};
  loop.Post([&] {
    fn();
    done.store(true);
  });
  while (!done.load()) {
    std::this_thread::sleep_for(milliseconds(1));
  }
}

// Pipelined requests whose answers are deferred: the session takes the
// next request only once the answer before it is finished and sent, so
// the answers keep their order; each answer's hooks see its status.
TEST_F(SessionTest, DeferredAnswersComeInTheirRequestsOrder) {
  Deferred d;
  auto opts = Short();
  opts.writeTimeout = milliseconds(10000);  // not what is tested here
  Serve(opts, DeferEvery(d));
  Send(
      "GET /0 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string seen;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::this_thread::sleep_for(milliseconds(50));
    // One request at a time reaches the handler, and nothing is answered
    // before its answer is finished.
    EXPECT_EQ(d.calls.load(), i + 1);
    pollfd p{client_, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    OnLoop(loop_, [&] {
      ASSERT_EQ(d.held.size(), 1u);
      auto [later, path] = d.held.front();
      d.held.clear();
      EXPECT_TRUE(later->waiting());
      later->Finish([path](ResponseWriter& w) {
        w.WriteHeader(path == "/1" ? 404 : 200);
        (void)w.Write("answer" + path);
      });
      // The next pipelined request is taken at once, and waits in turn.
      EXPECT_EQ(later->waiting(), i < 2);
      EXPECT_EQ(d.held.size(), i < 2 ? 1u : 0u);
    });
    const std::string want = "answer/" + std::to_string(i);
    seen = ReadAnswer(seen.size() + 1);
    while (!seen.ends_with(want) && seen.size() < 4096) {
      const std::string more = ReadAnswer(1);
      if (more.empty()) {
        break;
      }
      seen += more;
    }
    EXPECT_TRUE(seen.ends_with("\r\n\r\n" + want)) << seen;
    EXPECT_EQ(seen.starts_with("HTTP/1.1 404"), i == 1) << seen;
    seen.clear();
  }
  OnLoop(loop_, [&] {
    EXPECT_EQ(d.finishedWith, (std::vector{200, 404, 200}));
  });
  EXPECT_EQ(d.drops.load(), 0);
}

// Pipelined requests past the read buffer, each answer deferred and
// finished by work later in the turn: the session reads nothing while an
// answer waits (a read that finds the buffer full meanwhile stops, and is
// not taken for a refusal), so the request's views hold until the answer,
// then reads on, and every answer comes, in order.
TEST_F(SessionTest, PipelinedRequestsPastTheBufferWaitForTheirDeferredAnswers) {
  Deferred d;
  auto opts = Short();
  opts.writeTimeout = milliseconds(10000);  // not what is tested here
  Serve(opts, [&d, this](ResponseWriter& w, const Request& r) {
    d.calls.fetch_add(1);
    Deferral* later = w.Defer();
    later->Hold(d);
    // The request's views are read when the answer is finished, as the
    // access log's line reads them: they must still hold.
    loop_.Defer([later, &r] {
      later->Finish([&r](ResponseWriter& w) {
        (void)w.Write("answer" + std::string(r.target));
      });
    });
  });
  constexpr int kRequests = 300;  // about 10 KiB, past the 4 KiB buffer
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  ASSERT_GT(requests.size(), 2 * opts.readChunk);
  Send(requests);
  std::string seen;
  const std::string last = "answer/" + std::to_string(kRequests - 1);
  const auto start = Steady::now();
  while (!seen.ends_with(last) && Steady::now() - start < milliseconds(10000)) {
    const std::string more = ReadAnswer(1);
    if (more.empty()) {
      break;
    }
    seen += more;
  }
  size_t at = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::string want = "\r\n\r\nanswer/" + std::to_string(i);
    at = seen.find(want, at);
    ASSERT_NE(at, std::string::npos) << "answer " << i << " of " << seen.size()
                                     << " bytes: " << seen.substr(0, 300);
    // Each answer is whole: the next one, or the end, follows it.
    const size_t end = at + want.size();
    EXPECT_TRUE(end == seen.size() || seen.compare(end, 5, "HTTP/") == 0)
        << "answer " << i;
    at += want.size();
  }
  EXPECT_EQ(seen.find("503"), std::string::npos);
  EXPECT_EQ(d.calls.load(), kRequests);
  EXPECT_EQ(d.drops.load(), 0);
}

// A session that closes while its answer waits tells the holder, once,
// and is never finished: at its write time-out, and when the loop's
// context goes (AddressSanitizer sees a use after free).
TEST_F(SessionTest, ASessionClosedWhileItsAnswerWaitsDropsIt) {
  Deferred d;
  const auto opts = Short();
  const auto start = Steady::now();
  Serve(opts, DeferEvery(d));
  Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadUntilClosed(milliseconds(3000)), "");
  ASSERT_TRUE(closedAfter_) << "never closed";
  EXPECT_GE(Steady::now() - start, opts.writeTimeout - kGrain);
  EXPECT_EQ(d.calls.load(), 1);
  EXPECT_EQ(d.drops.load(), 1);
  ASSERT_TRUE(WaitSessions(0));

  Deferred torn;
  int fds[2];
  {
    EventLoop loop;
    LoopContext context(loop);
    const RequestHandler handler = DeferEvery(torn);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_TRUE(StartSession(context, UniqueFd(fds[1]), "peer", handler));
    const std::string_view sent = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fds[0], sent.data(), sent.size(), 0),
              static_cast<ssize_t>(sent.size()));
    for (int i = 0; i < 3 && torn.calls.load() == 0; ++i) {
      loop.RunOnce();
    }
    EXPECT_EQ(torn.calls.load(), 1);
  }
  ::close(fds[0]);
  EXPECT_EQ(torn.drops.load(), 1);
}

// Exchange sends `bytes` on `fd` as the socket takes them and reads what
// comes back, until the peer closes or `limit` passes.
std::string Exchange(int fd, std::string_view bytes, milliseconds limit) {
  std::string seen;
  const auto start = Steady::now();
  while (Steady::now() - start < limit) {
    if (!bytes.empty()) {
      const ssize_t n =
          ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1) > 0) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        break;
      }
      seen.append(buf, static_cast<size_t>(n));
    }
  }
  return seen;
}

// A line of a chunked body is held until it is whole, so it has a limit,
// the header's: a chunk extension past it is a client error (400, RFC 9112
// section 7.1.1), never a 503 to retry; a trailer past it, or a trailer
// field past what a field holds, gets the 431 a header would.
TEST_F(SessionTest, AnOverlongLineOfAChunkedBodyIsAClientError) {
  struct Case {
    const char* name;
    std::string chunks;
    std::string_view want;  // the answer's start
  };
  const Case cases[] = {
      {"a small trailer", "5\r\nhello\r\n0\r\nX-T: v\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"a trailer field of 70,000 bytes",
       "5\r\nhello\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"a chunk extension of 100 KiB",
       "5;e=" + std::string(100 << 10, 'e') + "\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a chunk extension of 1 MiB",
       "5;e=" + std::string(1 << 20, 'e') + "\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
  };
  Serve(Short(), [](ResponseWriter& w, const Request& r) {
    (void)w.Write(std::to_string(r.body.size()));
  });
  ::close(client_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = Connect();
    const std::string seen =
        Exchange(client_,
                 "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n" +
                     c.chunks,
                 milliseconds(3000));
    EXPECT_TRUE(seen.starts_with(c.want)) << seen.substr(0, 200);
    ::close(client_);
  }
  client_ = -1;
}

// With a header limit above what one field can hold, a trailer field
// past that (which the parser throws for) is answered 431 as well, never
// left unanswered.
TEST_F(SessionTest, ATrailerFieldPastWhatAFieldHoldsGets431) {
  auto opts = Short();
  opts.headerLimit = 256 << 10;
  Serve(opts);
  const std::string seen = Exchange(
      client_,
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\nX-T: " +
          std::string(70000, 't') + "\r\n\r\n",
      milliseconds(3000));
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 431 ")) << seen.substr(0, 200);
}

// The 100 Continue invites a body, so the body's room is taken first: a
// request the budget has no room for is refused (503) before its client
// sends the body, and the invited ones are read whole.
TEST_F(SessionTest, NoContinueIsSentForABodyTheBudgetHasNoRoomFor) {
  RequestBudget budget(256 << 10, 0);
  auto opts = Short();
  opts.readTimeout = milliseconds(5000);
  opts.budget = &budget;
  Serve(opts, [](ResponseWriter& w, const Request& r) {
    (void)w.Write(std::to_string(r.body.size()));
  });
  const std::string head =
      "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Length: 100000\r\n\r\n";
  std::vector<int> invited;
  ::close(client_);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    client_ = Connect();
    Send(head);
    if (i < 2) {
      EXPECT_EQ(ReadAnswer(25), "HTTP/1.1 100 Continue\r\n\r\n");
      invited.push_back(client_);
      continue;
    }
    EXPECT_EQ(ReadUntilClosed(milliseconds(3000)), kUnavailableAnswer);
    ::close(client_);
  }
  for (const int c : invited) {
    client_ = c;
    Send(std::string(100000, 'b'));
    EXPECT_TRUE(ReadAnswer(1).ends_with("\r\n\r\n100000"));
    ::close(c);
  }
  client_ = -1;
  EXPECT_TRUE(WaitSessions(0));
  EXPECT_EQ(budget.used(), 0u);
}

// A refusal has a write time-out of its own, not what is left of its
// request's: a body refused 0.9 s after its header, to a client that reads
// 0.6 s later, is answered whole.
TEST_F(SessionTest, ARefusalLateInABodyHasItsOwnWriteTimeout) {
  RequestBudget budget(256 << 10, 0);
  SessionOptions opts;
  opts.writeTimeout = milliseconds(1000);
  opts.budget = &budget;
  int server = -1;
  Serve(opts, Answer, false, 32 << 10, &server);
  const size_t filled = FillSendSide(server);
  Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
  const auto header = Steady::now();
  std::this_thread::sleep_until(header + milliseconds(900));
  // More than the budget holds, as fast as the server reads it.
  const std::string body(64 << 10, 'b');
  for (int i = 0; i < 8; ++i) {
    (void)::send(client_, body.data(), body.size(),
                 MSG_NOSIGNAL | MSG_DONTWAIT);
    std::this_thread::sleep_for(milliseconds(5));
  }
  std::this_thread::sleep_until(header + milliseconds(1500));
  const std::string seen = ReadUntilClosed(milliseconds(3000));
  ASSERT_TRUE(closedAfter_) << "never closed";
  EXPECT_EQ(closedErrno_, 0) << std::strerror(closedErrno_);
  ASSERT_GE(seen.size(), filled);
  EXPECT_EQ(seen.substr(filled), kUnavailableAnswer);
}

// A connection whose first read finds no memory for its buffer, silent
// since its accept or parked between requests, is refused (503) and is no
// longer one that holds no request: shedding, which closes those, cannot
// cut the 503 while it waits for the client.
TEST_F(SessionTest, ARefusalAtTheFirstReadIsNotShed) {
  for (const bool parked : {false, true}) {
    SCOPED_TRACE(parked ? "parked" : "silent");
    int server = -1;
    if (thread_.joinable()) {
      client_ = Connect(false, 32 << 10, &server);
    } else {
      Serve(Short(), Answer, false, 32 << 10, &server);
    }
    ASSERT_TRUE(WaitSessions(1));
    if (parked) {
      Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(ReadAnswer(1).ends_with(kOkAnswerEnd));
      std::this_thread::sleep_for(opts_.parkAfter + milliseconds(100));
    }
    const size_t filled = FillSendSide(server);
    // Listed once it has started on the loop.
    for (const auto since = Steady::now();
         context_.shed().size() != 1 &&
         Steady::now() - since < milliseconds(2000);) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(context_.shed().size(), 1u);
    failedBlocks = 0;
    failBlocks = true;
    Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto start = Steady::now();
    while (failedBlocks == 0 && Steady::now() - start < milliseconds(2000)) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    std::this_thread::sleep_for(milliseconds(50));
    failBlocks = false;
    EXPECT_GT(failedBlocks.load(), 0);
    EXPECT_EQ(context_.shed().size(), 0u);
    const std::string seen = ReadUntilClosed(milliseconds(3000));
    ASSERT_GE(seen.size(), filled);
    EXPECT_EQ(seen.substr(filled), kUnavailableAnswer);
    ::close(client_);
    client_ = -1;
    ASSERT_TRUE(WaitSessions(0));
  }
}

// A connection whose owner's constructor throws leaves no handle on the
// loop: Connection opens its handles in Open, not in its constructor
// (AddressSanitizer sees any use of the freed object by the loop).
TEST(ConnectionTest, AConstructorThatThrowsLeavesNothingOnTheLoop) {
  struct Throws final : Connection {
    explicit Throws(EventLoop& loop) : Connection(loop) {
      throw std::runtime_error("no");
    }
    uv_buf_t OnRoom() override { return uv_buf_init(nullptr, 0); }
    void OnBytes(size_t) override {}
    void OnEnd(int) override {}
    void OnWritten(int) override {}
    void OnTimer() override {}
    void OnFault(const char*, bool) noexcept override {}
  };
  const auto handles = [](EventLoop& loop) {
    int n = 0;
    uv_walk(
        loop.uv(), [](uv_handle_t*, void* arg) { ++*static_cast<int*>(arg); },
        &n);
    return n;
  };
  EventLoop loop;
  const int before = handles(loop);
  EXPECT_THROW((void)new Throws(loop), std::runtime_error);
  EXPECT_EQ(handles(loop), before);
  loop.RunOnce();
}

// The loop's context goes while sessions are open in every state that
// holds something (silent, mid-header, idle, pipelined work deferred to
// the next turn): each is closed before what it uses is destroyed
// (AddressSanitizer sees any use after free).
TEST(SessionTeardownTest, ContextClosesEverySessionBeforeItGoes) {
  std::vector<int> clients;
  const RequestHandler handler = Answer;
  {
    EventLoop loop;
    LoopContext context(loop);
    std::string pipelined;
    for (int i = 0; i < 40; ++i) {
      pipelined += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    for (const std::string_view sent :
         {std::string_view(), std::string_view("GET / HTTP/1.1\r\nHo"),
          std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
          std::string_view(pipelined)}) {
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      ASSERT_TRUE(StartSession(context, UniqueFd(fds[1]), "peer", handler));
      ASSERT_EQ(::send(fds[0], sent.data(), sent.size(), 0),
                static_cast<ssize_t>(sent.size()));
      clients.push_back(fds[0]);
    }
    for (int i = 0; i < 3; ++i) {
      loop.RunOnce();
    }
    EXPECT_EQ(context.connections(), 4u);
  }
  for (const int c : clients) {
    ::close(c);
  }
}

}  // namespace
}  // namespace orvanta::http
