#include "http/acceptor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "http/event_loop.h"
#include "http/loop_context.h"
#include "http/session.h"
#include "http/shed_list.h"
#include "testing/capture_util.h"

namespace orvanta::http {
namespace {

using std::chrono::milliseconds;

// The accept results the fake hands out in turn: a descriptor (>= 0) or
// a failure (-errno). An empty script is "nothing waits" (EAGAIN). A fake
// because a listening socket cannot be made to fail on demand with
// ECONNABORTED or EMFILE.
std::deque<int> script;
int accepts = 0;

int FakeAccept(int, sockaddr*, socklen_t* len, int) {
  ++accepts;
  *len = 0;
  if (script.empty()) {
    errno = EAGAIN;
    return -1;
  }
  const int next = script.front();
  script.pop_front();
  if (next < 0) {
    errno = -next;
    return -1;
  }
  return next;
}

void Answer(ResponseWriter& w, const Request&) { (void)w.Write("ok"); }

// AcceptorTest runs one loop in the test's thread with one acceptor on a
// local listening socket that always reports a connection waiting (one
// the fake never takes), so the acceptor's poll fires every turn.
class AcceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script.clear();
    accepts = 0;
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An abstract name, unique to this process and test.
    const std::string name = "orvanta-acceptor-test-" +
                             std::to_string(::getpid()) + "-" +
                             std::to_string(++serial_);
    std::copy(name.begin(), name.end(), addr.sun_path + 1);
    const socklen_t len = static_cast<socklen_t>(
        offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len),
              0);
    ASSERT_EQ(::listen(listener_.get(), 8), 0);
    waiting_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(
        ::connect(waiting_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    group_.contexts.push_back(&context_);
    group_.stop = [this] {
      ++stops_;
      loop_.Stop();
    };
    acceptor_ = std::make_unique<Acceptor>(
        context_, std::vector<LoopContext*>{&context_}, group_,
        UniqueFd(::dup(listener_.get())), handler_, "[::]:1", FakeAccept);
    ASSERT_TRUE(acceptor_->Start());
  }

  void TearDown() override { acceptor_->Close(); }

  // Turn runs the loop until `done` or 2 s pass.
  template <class Done>
  bool Turn(Done done) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      if (std::chrono::steady_clock::now() - start > milliseconds(2000)) {
        return false;
      }
      loop_.RunOnce();
    }
    return true;
  }

  // A connected socket pair whose server end the fake hands out.
  std::pair<UniqueFd, int> Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    return {UniqueFd(fds[0]), fds[1]};
  }

  static inline int serial_ = 0;
  const RequestHandler handler_ = Answer;
  UniqueFd listener_;
  UniqueFd waiting_;
  AcceptGroup group_;
  int stops_ = 0;
  // Declared so that the context goes first, then the loop, then the
  // acceptor whose handle the loop closes.
  std::unique_ptr<Acceptor> acceptor_;
  EventLoop loop_;
  LoopContext context_{loop_};
};

// A connection that died in the backlog (ECONNABORTED) is passed over at
// once and silently; out of descriptors (EMFILE) the acceptor logs the
// pause and tries again after it; then it serves what it accepts.
TEST_F(AcceptorTest, TransientFailuresAreRetriedAndTheNextIsServed) {
  test::StderrCapture capture;
  auto [client, server] = Pair();
  script = {-ECONNABORTED, -EMFILE, server};
  ASSERT_TRUE(Turn([] { return script.empty(); }));
  ASSERT_TRUE(Turn([&] { return context_.connections() == 1; }));
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(client.get(), request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));
  std::string seen;
  ASSERT_TRUE(Turn([&] {
    char buf[512];
    const ssize_t n = ::recv(client.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      seen.append(buf, static_cast<size_t>(n));
    }
    return seen.ends_with("\r\n\r\nok");
  })) << seen;
  EXPECT_EQ(capture.text().find("Software caused connection abort"),
            std::string::npos);
  EXPECT_NE(capture.text().find(
                "http: Accept error: Too many open files; retrying in 5ms"),
            std::string::npos)
      << capture.text();
  EXPECT_EQ(stops_, 0);
  EXPECT_FALSE(acceptor_->failure());
}

// While a pause is in force the acceptor does not accept at all, however
// often the socket reports connections waiting.
TEST_F(AcceptorTest, NoAcceptDuringAPause) {
  test::StderrCapture capture;
  script = {-ENOMEM};
  ASSERT_TRUE(Turn([] { return script.empty(); }));
  // The first pause is 5 ms on the loop's clock from the turn that
  // failed: every turn that begins before it ends accepts nothing.
  const uint64_t failedAt = loop_.nowMs();
  const int after = accepts;
  int withinPause = accepts;  // the accepts of the turns within it
  int turns = 0;
  for (;;) {
    loop_.RunOnce();
    if (loop_.nowMs() >= failedAt + 5) {
      break;
    }
    withinPause = accepts;
    ++turns;
  }
  EXPECT_EQ(withinPause, after) << "in " << turns << " turns";
  // After it, accepting goes on.
  EXPECT_TRUE(Turn([&] { return accepts > after; }));
  EXPECT_NE(capture.text().find("http: Accept error: Cannot allocate memory; "
                                "retrying in 5ms"),
            std::string::npos)
      << capture.text();
}

// A listening socket that is closed or invalid ends the server: the error
// names the address, and the group is stopped. The loop's context then
// goes with a session open (AddressSanitizer sees any use after free).
TEST_F(AcceptorTest, AFinalFailureStopsTheServer) {
  auto [client, server] = Pair();
  const std::string half = "GET / HTTP/1.1\r\nHo";
  ASSERT_EQ(::send(client.get(), half.data(), half.size(), 0),
            static_cast<ssize_t>(half.size()));
  script = {server, -EBADF};
  ASSERT_TRUE(Turn([] { return script.empty(); }));
  EXPECT_EQ(stops_, 1);
  ASSERT_TRUE(acceptor_->failure());
  EXPECT_EQ(acceptor_->failure()->message,
            "accept tcp [::]:1: Bad file descriptor");
  EXPECT_EQ(context_.connections(), 1u);
}

// In the fallback where one socket's acceptor hands connections to every
// loop, a connection handed to a loop that is stopping is not opened
// there (it would open after the loop's teardown closed all it had, and
// a kept-alive client would keep that teardown going): it is closed.
TEST_F(AcceptorTest, AConnectionHandedToAStoppedLoopIsClosed) {
  acceptor_->Close();
  EventLoop otherLoop;
  LoopContext other(otherLoop);
  Acceptor handing(context_, {&other}, group_, UniqueFd(::dup(listener_.get())),
                   handler_, "[::]:1", FakeAccept);
  ASSERT_TRUE(handing.Start());
  otherLoop.Stop();
  otherLoop.Run();
  auto [client, server] = Pair();
  script = {server};
  ASSERT_TRUE(Turn([] { return script.empty(); }));
  for (int i = 0; i < 3; ++i) {
    otherLoop.RunOnce();
  }
  EXPECT_EQ(other.connections(), 0u);
  // The server's end is closed: the client reads the end of the stream.
  char byte;
  EXPECT_EQ(::recv(client.get(), &byte, 1, MSG_DONTWAIT), 0);
  handing.Close();
}

// Out of descriptors while the only connections that hold no request have
// been silent for less than their grace: none may be shed yet, so the
// accept pauses with the backoff and logs it, rather than retrying every
// few milliseconds as if something were closing.
TEST_F(AcceptorTest, OnlyYoungSilentConnectionsMeanABackoff) {
  test::StderrCapture capture;
  auto [client, server] = Pair();
  ASSERT_TRUE(
      StartSession(context_, UniqueFd(server), "192.0.2.1:1", handler_));
  ASSERT_EQ(context_.shed().size(), 1u);
  script.assign(1000, -EMFILE);
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < milliseconds(80)) {
    loop_.RunOnce();
  }
  // Pauses of 5, 10, 20 and 40 ms: about five accepts in 80 ms (a timer
  // of the loop's whole milliseconds may fire a moment early and retry
  // once more), not sixteen.
  EXPECT_LE(accepts, 9);
  EXPECT_EQ(context_.shed().size(), 1u);
  EXPECT_NE(capture.text().find(
                "http: Accept error: Too many open files; retrying in 5ms"),
            std::string::npos)
      << capture.text();
  script.clear();
}

// A silent connection's grace is measured from when it was accepted, not
// from the loop's time of the turn: after a long turn, one accepted just
// now is not shed as if it had been silent for the whole turn.
TEST_F(AcceptorTest, ASilentConnectionsGraceStartsAtItsAccept) {
  loop_.RunOnce();
  // A long turn: the loop's clock is 300 ms behind when the accept comes.
  std::this_thread::sleep_for(milliseconds(300));
  auto [client, server] = Pair();
  ASSERT_TRUE(
      StartSession(context_, UniqueFd(server), "192.0.2.1:1", handler_));
  EXPECT_EQ(context_.shed().Shed(1), 0u);
  EXPECT_EQ(context_.connections(), 1u);
}

// The reserve is held by the group's count, whichever loop accepts: with
// room for three connections beside the descriptors open at the start and
// the reserve, two loops accepting from scripts of five each take three
// in all, and the rest wait, untaken, until one of the three closes.
TEST_F(AcceptorTest, TheReserveIsHeldByCountAcrossLoops) {
  test::StderrCapture capture;
  acceptor_->Close();
  std::vector<UniqueFd> clients;
  std::deque<int> ends;
  // Each has a header under way, so none may be shed (and none is judged
  // slow within the test's first 250 ms).
  const std::string half = "GET / HTTP/1.1\r\nHo";
  for (int i = 0; i < 10; ++i) {
    auto [client, server] = Pair();
    ASSERT_EQ(::send(client.get(), half.data(), half.size(), 0),
              static_cast<ssize_t>(half.size()));
    clients.push_back(std::move(client));
    ends.push_back(server);
  }
  EventLoop otherLoop;
  LoopContext other(otherLoop);
  group_.contexts.push_back(&other);
  AcceptGroup& group = group_;
  Acceptor here(context_, {&context_}, group, UniqueFd(::dup(listener_.get())),
                handler_, "[::]:1", FakeAccept);
  Acceptor there(other, {&other}, group, UniqueFd(::dup(listener_.get())),
                 handler_, "[::]:1", FakeAccept);
  ASSERT_TRUE(here.Start());
  ASSERT_TRUE(there.Start());
  const size_t base = *group.base;
  size_t limit = base + 3;
  while (base + 3 + DescriptorReserve(limit) != limit) {
    ++limit;
  }
  here.SetFileLimit(limit);
  there.SetFileLimit(limit);
  script = ends;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < milliseconds(150)) {
    loop_.RunOnce();
    otherLoop.RunOnce();
  }
  EXPECT_EQ(context_.connections() + other.connections(), 3u);
  EXPECT_EQ(group.held.load(), 3u);
  EXPECT_EQ(script.size(), 7u);
  // The three go: three more are accepted in their place.
  clients[0].reset();
  clients[1].reset();
  clients[2].reset();
  const auto again = std::chrono::steady_clock::now();
  while (script.size() > 4 &&
         std::chrono::steady_clock::now() - again < milliseconds(1000)) {
    loop_.RunOnce();
    otherLoop.RunOnce();
  }
  EXPECT_EQ(script.size(), 4u);
  EXPECT_EQ(context_.connections() + other.connections(), 3u);
  for (const int fd : script) {
    ::close(fd);
  }
  script.clear();
  here.Close();
  there.Close();
  loop_.RunOnce();
  otherLoop.RunOnce();
  group_.contexts.pop_back();
}

}  // namespace
}  // namespace orvanta::http
