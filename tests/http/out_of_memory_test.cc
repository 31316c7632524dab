// The budget's and the loop's policy units when the heap runs out: they
// give memory back or skip a turn, and never throw into the loop. The
// global operator new of this test binary fails on demand.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "http/acceptor.h"
#include "http/block_pool.h"
#include "http/event_loop.h"
#include "http/loop_context.h"
#include "http/reclaim.h"
#include "http/shed_list.h"

namespace {

std::atomic<bool> failNew{false};

}  // namespace

// Not inlined: g++ would otherwise pair an inlined free with the new of a
// caller and warn of a mismatch that is not there.
__attribute__((noinline)) void* operator new(size_t n) {
  if (failNew.load(std::memory_order_relaxed)) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace orvanta::http {
namespace {

// NoHeap fails every operator new while it lives.
struct NoHeap {
  NoHeap() { failNew = true; }
  ~NoHeap() { failNew = false; }
};

int liveBlocks = 0;
void* CountedAllocate(size_t n) {
  ++liveBlocks;
  return std::malloc(n);
}
void CountedRelease(void* p) {
  --liveBlocks;
  std::free(p);
}

TEST(OutOfMemoryTest, APoolWithNoRoomToListABlockFreesIt) {
  BlockPool pool({&CountedAllocate, &CountedRelease});
  RequestBudget budget(64 << 20, 0);
  char* block = pool.Take(0);
  ASSERT_NE(block, nullptr);
  {
    const NoHeap none;
    pool.Give(0, block, budget);
  }
  EXPECT_EQ(pool.keptBytes(), 0u);
  EXPECT_EQ(liveBlocks, 0);
}

struct Idle final : ShedList::Entry {
  void Shed() override { ++shed; }
  int shed = 0;
};

TEST(OutOfMemoryTest, AConnectionWhosePeerCannotBeRecordedIsNeverShed) {
  ShedList list;
  Idle idle;
  {
    const NoHeap none;
    list.Join(idle, "192.0.2.1");
    list.Mark(idle, ShedList::Kind::kSilent, ShedList::Clock::now());
  }
  EXPECT_FALSE(idle.listed());
  EXPECT_EQ(list.Shed(1), 0u);
  list.Leave(idle);
  // With memory again, the same connection joins as any other.
  list.Join(idle, "192.0.2.1");
  list.Mark(idle, ShedList::Kind::kIdle, ShedList::Clock::now());
  EXPECT_EQ(list.Shed(1), 1u);
  EXPECT_EQ(idle.shed, 1);
  list.Leave(idle);
}

struct Stalled final : Reclaimable {
  size_t heldBytes() const override { return 1 << 20; }
  void Reclaim() override { ++cut; }
  int cut = 0;
};

TEST(OutOfMemoryTest, AReclaimerWithoutMemorySkipsATick) {
  RequestBudget budget(8 << 20, 0);
  Stalled stalled;
  Reclaimer reclaimer(budget);
  const auto t0 = SendRate::Clock::now();
  reclaimer.Track(stalled, t0);
  ASSERT_FALSE(budget.TryTake(9 << 20, {true, 9 << 20}));
  {
    const NoHeap none;
    EXPECT_EQ(reclaimer.Tick(t0 + std::chrono::seconds(2)), 0u);
  }
  EXPECT_EQ(stalled.cut, 0);
  // The refusal is still there to act on.
  EXPECT_EQ(reclaimer.Tick(t0 + std::chrono::milliseconds(2250)), 1u);
  EXPECT_EQ(stalled.cut, 1);
}

// FailingAccept accepts for real; after its first accept, every
// allocation fails for the rest of the turn (the test's turn-end hook
// gives the heap back): the peer's name, the session, its buffers.
int accepted = 0;
int FailingAccept(int fd, sockaddr* addr, socklen_t* len, int flags) {
  const int c = ::accept4(fd, addr, len, flags);
  if (c >= 0 && ++accepted == 1) {
    failNew = true;
  }
  return c;
}

void Answer(ResponseWriter& w, const Request&) { (void)w.Write("ok"); }

// A failed allocation while a connection is accepted ends that connection
// only: it is closed, the process lives, and the next client is served.
TEST(OutOfMemoryTest, AFailedAllocationInAnAcceptCostsOnlyThatConnection) {
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name =
      "orvanta-oom-accept-test-" + std::to_string(::getpid());
  std::copy(name.begin(), name.end(), addr.sun_path + 1);
  const socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  auto connect = [&] {
    UniqueFd c(::socket(AF_UNIX, SOCK_STREAM, 0));
    EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    return c;
  };
  const RequestHandler handler = Answer;
  AcceptGroup group;
  std::unique_ptr<Acceptor> acceptor;
  EventLoop loop;
  loop.AtTurnEnd([] { failNew = false; });
  LoopContext context(loop);
  group.contexts.push_back(&context);
  acceptor = std::make_unique<Acceptor>(
      context, std::vector<LoopContext*>{&context}, group, std::move(listener),
      handler, "[::]:1", FailingAccept);
  ASSERT_TRUE(acceptor->Start());
  // Turn runs the loop until `done` or 2 s pass.
  auto turn = [&](auto done) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      if (std::chrono::steady_clock::now() - start >
          std::chrono::milliseconds(2000)) {
        return false;
      }
      loop.RunOnce();
    }
    return true;
  };
  const UniqueFd first = connect();
  char byte;
  ASSERT_TRUE(
      turn([&] { return ::recv(first.get(), &byte, 1, MSG_DONTWAIT) == 0; }));
  EXPECT_EQ(context.connections(), 0u);
  const UniqueFd second = connect();
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(second.get(), request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));
  std::string seen;
  EXPECT_TRUE(turn([&] {
    char buf[512];
    const ssize_t n = ::recv(second.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      seen.append(buf, static_cast<size_t>(n));
    }
    return seen.ends_with("\r\n\r\nok");
  })) << seen;
  acceptor->Close();
}

}  // namespace
}  // namespace orvanta::http
