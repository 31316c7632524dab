#include "http/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "http/event_loop.h"
#include "http/loop_context.h"
#include "http/request_budget.h"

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

// SessionTest runs one event loop on a thread of its own and serves one
// end of a local socket pair with a real session; the test speaks HTTP on
// the other end.
class SessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (client_ >= 0) {
      ::close(client_);
    }
    loop_.Stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  void Serve(const SessionOptions& opts, RequestHandler handler = Answer) {
    handler_ = std::move(handler);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[0];
    const int server = fds[1];
    ASSERT_EQ(::fcntl(server, F_SETFL, O_NONBLOCK), 0);
    loop_.Post([this, server, opts] {
      (void)StartSession(context_, UniqueFd(server), "peer", handler_, opts);
    });
    thread_ = std::thread([this] { context_.Run(); });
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
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // ReadAnswer reads until `bytes` of answer have arrived or 2 s pass.
  std::string ReadAnswer(size_t bytes) {
    std::string out;
    char buf[4096];
    const auto start = Steady::now();
    while (out.size() < bytes && Steady::now() - start < milliseconds(2000)) {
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

  static constexpr milliseconds kSlack{300};

  EventLoop loop_;
  LoopContext context_{loop_};
  std::thread thread_;
  RequestHandler handler_;
  int client_ = -1;
  std::optional<milliseconds> closedAfter_;
};

constexpr std::string_view kOkAnswerEnd = "\r\n\r\nok";

TEST_F(SessionTest, UnfinishedHeaderIsClosedWithoutAnswerAtReadTimeout) {
  const auto opts = Short();
  const auto start = Steady::now();
  Serve(opts);
  Send("GET / HTTP/1.1\r\nHost: x\r\n");
  const std::string seen = ReadUntilClosed(milliseconds(3000));
  const auto took = Steady::now() - start;
  ASSERT_TRUE(closedAfter_) << "never closed";
  EXPECT_EQ(seen, "");
  EXPECT_GE(took, opts.readTimeout);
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

// After an answer that ends a connection the client did not ask to end,
// the session stops sending and drains what the client still sends until
// the linger time-out, then closes.
TEST_F(SessionTest, LingerDrainsThenClosesAtLingerTimeout) {
  const auto opts = Short();
  Serve(opts);
  Send("GET / HTTP/2.0\r\nHost: x\r\n\r\n");
  const auto start = Steady::now();
  const std::string seen = ReadUntilClosed(milliseconds(2000));
  // The answer whole, then the end of what the server sends.
  ASSERT_TRUE(closedAfter_);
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
  const auto opts = Short();
  Serve(opts);
  Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string seen = ReadUntilClosed(milliseconds(2000));
  ASSERT_TRUE(closedAfter_);
  EXPECT_TRUE(seen.ends_with(kOkAnswerEnd)) << seen;
  EXPECT_LT(*closedAfter_, opts.lingerTimeout / 2);
}

// A body that needs more room than the budget has left is refused at once
// by the HTTP layer, without reaching the handler; a small one still fits.
TEST_F(SessionTest, BodyPastTheBudgetIsRefusedWith503) {
  RequestBudget budget(64 * 1024, 0);
  auto opts = Short();
  opts.budget = &budget;
  int handled = 0;
  Serve(opts, [&handled](ResponseWriter& w, const Request& r) {
    ++handled;
    (void)w.Write(std::to_string(r.body.size()));
  });
  Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10000\r\n\r\n" +
       std::string(10000, 'a'));
  const std::string small = ReadAnswer(1);
  EXPECT_TRUE(small.ends_with("\r\n\r\n10000")) << small;
  const std::string body(200 * 1024, 'b');
  Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
       std::to_string(body.size()) + "\r\n\r\n");
  // The client may be cut off while it sends; the answer is there to read.
  (void)::send(client_, body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  const std::string seen = ReadUntilClosed(milliseconds(3000));
  EXPECT_EQ(seen,
            "HTTP/1.1 503 Service Unavailable\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nRetry-After: 1\r\n"
            "Content-Length: 23\r\n\r\n503 Service Unavailable");
  EXPECT_EQ(handled, 1);
  // Everything taken has been given back.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace orvanta::http
