#ifndef ORVANTA_HTTP_SHED_LIST_H_
#define ORVANTA_HTTP_SHED_LIST_H_

// What gives way under descriptor pressure: the connections that hold no
// request, and the descriptors kept free for file opens.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvanta::http {

// PeerKey is the address a connection came from, as fairness counts it: an
// IPv4 address (also when seen as ::ffff:a.b.c.d on a dual-stack socket),
// or the /64 prefix of an IPv6 address, since one IPv6 host is given a
// whole /64 to pick addresses from.
struct PeerKey {
  std::array<uint8_t, 8> bytes{};
  uint8_t family = 0;  // AF_INET, AF_INET6, or 0 for an unknown address

  bool operator==(const PeerKey&) const = default;
};

// PeerKeyOf is the key of a socket address (sockaddr_in or sockaddr_in6);
// any other address, or null, gives the one key of unknown peers.
PeerKey PeerKeyOf(const sockaddr* addr);
// PeerKeyOf is the key of an address in text, without a port ("1.2.3.4",
// "::1"); text that is no address gives the key of unknown peers.
PeerKey PeerKeyOf(std::string_view address);

// ShedList is one loop's list of connections that hold no request: kept
// alive between requests (kIdle) or accepted and never sent a byte
// (kSilent). Each entry knows its peer and since when it is listed. Under
// descriptor pressure the loop sheds them (RFC 9112 section 9.5 lets a
// server close an inactive connection): first from the peer that holds the
// most entries, and of that peer's the one listed longest; of two peers
// holding as many, the one whose entry is older. A silent connection goes
// only once it has been silent for kSilentGrace. So a client that churns
// idle or silent connections sheds its own first, and legitimate clients'
// kept-alive connections last.
//
// One per loop thread, no lock: every call but size() runs on the loop's
// thread. Join looks the peer up (once per connection); Mark and Unmark
// are a few pointer moves, with no allocation.
class ShedList {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Kind { kIdle, kSilent };

  class Peer;

  // Entry is a connection of the list; the connection derives from it.
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Shed closes the connection, which holds no request, without an
    // answer. The list has taken it off before the call; the connection
    // must still Leave when it ends.
    virtual void Shed() = 0;
    // HasPendingBytes is true when bytes of a request wait unread on the
    // connection (FIONREAD): it only looks silent or idle because its loop
    // has not read them yet, and is not shed. False by default.
    virtual bool HasPendingBytes() const { return false; }

    bool listed() const { return listed_; }
    Kind kind() const { return kind_; }
    Clock::time_point since() const { return since_; }

   protected:
    ~Entry() = default;

   private:
    friend class ShedList;
    Peer* peer_ = nullptr;
    Entry* prev_ = nullptr;  // the loop's entries of its kind, oldest first
    Entry* next_ = nullptr;
    Entry* peerPrev_ = nullptr;  // the peer's entries, oldest first
    Entry* peerNext_ = nullptr;
    Clock::time_point since_;
    Kind kind_ = Kind::kIdle;
    bool listed_ = false;
  };

  ShedList() = default;
  ShedList(const ShedList&) = delete;
  ShedList& operator=(const ShedList&) = delete;
  ~ShedList();

  // Join binds `e`, a connection just accepted, to its peer `addr` (see
  // PeerKeyOf). It does not list it: Mark does. It allocates only for a
  // peer the loop does not know yet; when that allocation fails, `e` stays
  // unbound, Mark leaves it off the list and it is never shed. It throws
  // nothing.
  void Join(Entry& e, const sockaddr* addr) { Join(e, PeerKeyOf(addr)); }
  void Join(Entry& e, std::string_view address) { Join(e, PeerKeyOf(address)); }
  void Join(Entry& e, const PeerKey& key);
  // Leave takes `e` off the list and unbinds it from its peer, as its
  // connection ends; harmless for an entry that never joined. Must come
  // before `e` is destroyed.
  void Leave(Entry& e);

  // Mark lists `e` (joined) as holding no request since `now`, at the end:
  // kSilent when it is accepted, kIdle after each answer of a kept-alive
  // connection. Marking it again moves it to the end with the new kind.
  // `now` must not go back in time from one call to the next of a kind. A
  // silent connection's `now` is read from the clock as it is accepted, not
  // the loop's time of the turn, which may be a long turn old: its grace is
  // measured against a fresh clock.
  void Mark(Entry& e, Kind kind, Clock::time_point now);
  // Unmark takes `e` off the list: a request has begun. Harmless when it
  // is not listed.
  void Unmark(Entry& e);

  // A connection silent for less than this may not have had the time to
  // send its request (a client's first bytes follow the handshake at
  // once): it is not shed yet. An idle one may go at once. Short, since
  // each connection accepted in a silent one's place waits this long
  // before it may give way in turn.
  static constexpr auto kSilentGrace = std::chrono::milliseconds(100);

  // Victim is the entry Shed would close first at `now`, or nullptr when
  // none may go (the list is empty, or holds only connections silent for
  // less than kSilentGrace).
  Entry* Victim(Clock::time_point now = Clock::now()) const;
  // Sheddable is true when an entry may go at `now` (an idle one, or a
  // silent one past kSilentGrace); any thread may ask, on figures the
  // loop's thread keeps as it lists and unlists, so another loop's answer
  // may be a moment old.
  bool Sheddable(Clock::time_point now = Clock::now()) const;
  // Shed closes up to `n` entries, Victim first each time, and returns how
  // many it closed. A victim with bytes waiting (HasPendingBytes) is taken
  // off the list instead, as its request has begun, and the next is tried.
  size_t Shed(size_t n, Clock::time_point now = Clock::now());

  // size is the number of listed entries; any thread may read it.
  size_t size() const { return size_.load(std::memory_order_relaxed); }
  // count is the number listed of one kind; any thread may read it.
  size_t count(Kind kind) const {
    return kinds_[static_cast<size_t>(kind)].load(std::memory_order_relaxed);
  }

  // Peer is a peer's share of the list.
  class Peer {
   private:
    friend class ShedList;
    PeerKey key;
    size_t joined = 0;  // connections of this peer on the loop
    size_t listed = 0;  // of which listed
    Entry* head = nullptr;
    Entry* tail = nullptr;
  };

 private:
  struct KeyHash {
    size_t operator()(const PeerKey& k) const;
  };

  void Unlist(Entry& e);
  static bool Eligible(const Entry& e, Clock::time_point now);

  // Count adds `delta` to the counts of `kind`, and publishes when the
  // oldest silent entry was listed.
  void Count(Kind kind, int delta);

  std::unordered_map<PeerKey, Peer, KeyHash> peers_;
  // The listed entries of each kind, oldest first.
  std::array<Entry*, 2> heads_{};
  std::array<Entry*, 2> tails_{};
  mutable size_t most_ = 0;  // no peer holds more listed entries than this
  std::array<std::atomic<size_t>, 2> kinds_{};
  std::atomic<size_t> size_{0};
  // since() of the oldest silent entry, in the clock's ticks (for
  // Sheddable).
  std::atomic<Clock::rep> oldestSilent_{0};
};

// DescriptorReserve is how many descriptors of the limit `limit` (the
// soft RLIMIT_NOFILE; 0 when unlimited) are kept free for file opens and
// the server's own needs: a thirty-second of it, at least 16, and at most
// a quarter of a small limit. 0 when there is no limit.
size_t DescriptorReserve(size_t limit);

// InDescriptorReserve is true when descriptor `fd` lies in the reserve of
// `limit`. Descriptors are allocated lowest first, so an accept that
// returns one there, or a lowest free descriptor there
// (LowestFreeDescriptor), means the table is full but for the reserve:
// shed a connection that holds no request, or stop accepting until one
// closes.
bool InDescriptorReserve(int fd, size_t limit);

// LowestFreeDescriptor is the lowest descriptor number free now (which the
// next accept or open would get), found by duplicating and closing one;
// -1 when none is free. Two system calls: for a loop that stopped
// accepting to learn when to start again.
int LowestFreeDescriptor();

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_SHED_LIST_H_
