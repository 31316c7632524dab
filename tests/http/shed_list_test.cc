#include "http/shed_list.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace orvanta::http {
namespace {

using Clock = ShedList::Clock;
using Kind = ShedList::Kind;

// Address holds a socket address of an IPv4 or IPv6 text.
struct Address {
  explicit Address(const std::string& text) {
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(40000);
      storage = reinterpret_cast<sockaddr*>(&v4);
    } else if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(40001);
      storage = reinterpret_cast<sockaddr*>(&v6);
    }
  }
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  sockaddr* storage = nullptr;
};

TEST(PeerKeyTest, AddressesAsFairnessCountsThem) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"10.0.0.1", "::ffff:10.0.0.1", true},  // seen on a dual-stack socket
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},  // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::1", "0.0.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    const Address a(c.a);
    const Address b(c.b);
    ASSERT_NE(a.storage, nullptr);
    ASSERT_NE(b.storage, nullptr);
    EXPECT_EQ(PeerKeyOf(a.storage) == PeerKeyOf(b.storage), c.same);
  }
  EXPECT_EQ(PeerKeyOf(nullptr), PeerKey{});
  // The same keys from the address's text, as a peer string carries it.
  EXPECT_EQ(PeerKeyOf("10.0.0.1"), PeerKeyOf(Address("10.0.0.1").storage));
  EXPECT_EQ(PeerKeyOf("::ffff:10.0.0.1"), PeerKeyOf("10.0.0.1"));
  EXPECT_EQ(PeerKeyOf("2001:db8::1"), PeerKeyOf("2001:db8::ffff:1"));
  EXPECT_NE(PeerKeyOf("::1"), PeerKeyOf("127.0.0.1"));
  EXPECT_EQ(PeerKeyOf("not an address"), PeerKey{});
  EXPECT_EQ(PeerKeyOf("10.0.0.1:80"), PeerKey{});
}

struct Conn final : ShedList::Entry {
  Conn(std::string name, std::vector<std::string>* shed)
      : name(std::move(name)), shed(shed) {}
  void Shed() override { shed->push_back(name); }
  bool HasPendingBytes() const override { return pending; }
  std::string name;
  std::vector<std::string>* shed;
  bool pending = false;
};

class ShedListTest : public ::testing::Test {
 protected:
  ~ShedListTest() override {
    for (auto& c : conns_) {
      list_.Leave(*c);
    }
  }

  // Open joins a connection from `peer` and lists it at second `at`.
  Conn& Open(const std::string& name, const std::string& peer, int at,
             Kind kind = Kind::kIdle) {
    conns_.push_back(std::make_unique<Conn>(name, &shed_));
    Conn& c = *conns_.back();
    const Address a(peer);
    list_.Join(c, a.storage);
    list_.Mark(c, kind, At(at));
    return c;
  }

  static Clock::time_point At(int seconds) {
    return Clock::time_point(std::chrono::seconds(1000 + seconds));
  }
  // Later is when the cases shed: every connection listed is old enough.
  static Clock::time_point Later() { return At(100); }

  ShedList list_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::string> shed_;
};

TEST_F(ShedListTest, AllPeersEqualLongestListedFirst) {
  Open("a", "10.0.0.1", 0);
  Open("b", "10.0.0.2", 1, Kind::kSilent);
  Conn& c = Open("c", "10.0.0.3", 2);
  EXPECT_EQ(list_.size(), 3u);
  EXPECT_EQ(list_.count(Kind::kSilent), 1u);
  // Marked again after its next answer: now the newest.
  list_.Mark(*conns_[0], Kind::kIdle, At(3));
  EXPECT_EQ(list_.Victim(Later()), conns_[1].get());
  // A connection with a request under way is never shed.
  list_.Unmark(*conns_[1]);
  list_.Unmark(*conns_[1]);
  EXPECT_EQ(list_.Victim(Later()), &c);
  EXPECT_EQ(list_.Shed(5, Later()), 2u);
  EXPECT_EQ(shed_, (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(list_.size(), 0u);
  EXPECT_EQ(list_.Victim(Later()), nullptr);
  EXPECT_EQ(list_.Shed(1, Later()), 0u);
}

// An attacker that churns connections from one address sheds its own
// first, even though legitimate clients' kept-alive connections are older.
TEST_F(ShedListTest, ThePeerHoldingMostShedsFirst) {
  Open("client 1", "10.0.0.1", 0);
  Open("client 2", "10.0.0.2", 1);
  Open("client 2 again", "10.0.0.2", 2);
  for (int i = 0; i < 4; ++i) {
    Open("attacker " + std::to_string(i), "192.0.2.7", 10 + i, Kind::kSilent);
  }
  Open("attacker from the same /64", "2001:db8::1", 20);
  Open("the /64 again", "2001:db8::2", 21);
  Open("the /64 once more", "2001:db8::3", 22);
  EXPECT_EQ(list_.Shed(4, Later()), 4u);
  // The attacker holds 4, the /64 3: the attacker's oldest until it holds
  // as many as the /64, then the older of the two peers' oldest; once
  // three peers hold 2 each, client 2's, which is the oldest of the three.
  EXPECT_EQ(shed_, (std::vector<std::string>{"attacker 0", "attacker 1",
                                             "attacker from the same /64",
                                             "client 2"}));
  shed_.clear();
  EXPECT_EQ(list_.Shed(3, Later()), 3u);
  EXPECT_EQ(shed_, (std::vector<std::string>{"attacker 2", "the /64 again",
                                             "client 1"}));
  shed_.clear();
  // One each: the longest listed first.
  EXPECT_EQ(list_.Shed(10, Later()), 3u);
  EXPECT_EQ(shed_, (std::vector<std::string>{"client 2 again", "attacker 3",
                                             "the /64 once more"}));
}

// A connection whose request bytes wait unread only looks silent: it is
// taken off the list, not shed, and the next victim goes instead.
TEST_F(ShedListTest, BytesWaitingMeanARequestHasBegun) {
  Conn& sent = Open("sent its request", "10.0.0.1", 0, Kind::kSilent);
  sent.pending = true;
  Open("silent", "10.0.0.2", 1, Kind::kSilent);
  Open("idle", "10.0.0.3", 2);
  EXPECT_EQ(list_.Shed(1, Later()), 1u);
  EXPECT_EQ(shed_, std::vector<std::string>{"silent"});
  EXPECT_FALSE(sent.listed());
  EXPECT_EQ(list_.size(), 1u);
  // Only such connections left: nothing is shed.
  conns_.back()->pending = true;
  EXPECT_EQ(list_.Shed(1, Later()), 0u);
  EXPECT_EQ(list_.size(), 0u);
}

// A connection silent for less than kSilentGrace may still be about to
// send its request: it is not shed, though an idle one as young is, and
// the peer that holds the most gives way only with what may go.
TEST_F(ShedListTest, SilentConnectionsAreShedOnlyOnceSilentAWhile) {
  Open("young silent", "10.0.0.1", 10, Kind::kSilent);
  const auto grace = ShedList::kSilentGrace;
  EXPECT_EQ(list_.Victim(At(10) + grace / 2), nullptr);
  EXPECT_EQ(list_.Shed(1, At(10) + grace / 2), 0u);
  EXPECT_EQ(list_.size(), 1u);
  Open("young idle", "10.0.0.2", 10);
  EXPECT_EQ(list_.Victim(At(10) + grace / 2), conns_[1].get());
  // The peer holding most has only young silent connections: another
  // peer's that may go is shed.
  Open("attacker's young silent", "10.0.0.1", 10, Kind::kSilent);
  EXPECT_EQ(list_.Shed(1, At(10) + grace / 2), 1u);
  EXPECT_EQ(shed_, std::vector<std::string>{"young idle"});
  // Silent long enough: the peer holding most goes first.
  EXPECT_EQ(list_.Shed(1, At(10) + grace), 1u);
  EXPECT_EQ(shed_.back(), "young silent");
}

// A peer's share is forgotten with its last connection; one that comes
// back starts from nothing.
TEST_F(ShedListTest, LeavingForgetsThePeer) {
  Conn& a = Open("a1", "10.0.0.1", 0);
  Conn& b = Open("a2", "10.0.0.1", 1);
  Open("b", "10.0.0.2", 2);
  list_.Leave(a);
  list_.Leave(b);
  list_.Leave(b);
  EXPECT_EQ(list_.size(), 1u);
  Open("a3", "10.0.0.1", 3);
  Open("b2", "10.0.0.2", 4);
  EXPECT_EQ(list_.Shed(1, Later()), 1u);
  EXPECT_EQ(shed_, std::vector<std::string>{"b"});
  // An entry never joined is never listed.
  Conn stray("stray", &shed_);
  list_.Mark(stray, Kind::kIdle, At(5));
  EXPECT_FALSE(stray.listed());
  list_.Leave(stray);
}

TEST(DescriptorReserveTest, ReserveAndWhereAcceptingStops) {
  struct Case {
    size_t limit;
    size_t reserve;
  };
  const Case cases[] = {
      {0, 0},  // unlimited
      {32, 8}, {64, 16}, {128, 16}, {1024, 32}, {65536, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(DescriptorReserve(c.limit), c.reserve);
    if (c.limit > 0) {
      const int edge = static_cast<int>(c.limit - c.reserve);
      EXPECT_FALSE(InDescriptorReserve(edge - 1, c.limit));
      EXPECT_TRUE(InDescriptorReserve(edge, c.limit));
    }
  }
  EXPECT_FALSE(InDescriptorReserve(1 << 20, 0));
  // The lowest free descriptor is the one an open gets next.
  const int lowest = LowestFreeDescriptor();
  ASSERT_GE(lowest, 0);
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(fd, lowest);
  EXPECT_GT(LowestFreeDescriptor(), fd - 1);
  ::close(fd);
}

}  // namespace
}  // namespace orvanta::http
