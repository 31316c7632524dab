/*
 * Tracks connections that hold no request and picks which to close when descriptors run short. A
 * listed entry sits in two linked lists at once, one for its kind and one for its peer, both
 * appended at the tail. Join must bind an entry to a peer record before Mark can list it, and the
 * record goes when its last connection leaves. Shed acts on Victim's choice, while atomic figures
 * let Sheddable answer on other threads. The closing functions work out which descriptors count as
 * reserved.
 */
#include "http/shed_list.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace orvanta::http {

PeerKey PeerKeyOf(const sockaddr* addr) {
  PeerKey key;
  if (addr == nullptr) {
    return key;
  }
  if (addr->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    key.family = AF_INET;
    std::memcpy(key.bytes.data(), &in.sin_addr, 4);
    return key;
  }
  if (addr->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    const uint8_t* a = in6.sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      key.family = AF_INET;
      std::memcpy(key.bytes.data(), a + 12, 4);
      return key;
    }
    key.family = AF_INET6;
    std::memcpy(key.bytes.data(), a, 8);
  }
  return key;
}

PeerKey PeerKeyOf(std::string_view address) {
  char text[INET6_ADDRSTRLEN] = {};
  // inet_pton needs a terminated string, so at least one zero byte must remain after the copy.
  if (address.size() >= sizeof text) {
    return PeerKey{};
  }
  address.copy(text, address.size());
  sockaddr_in in{};
  if (inet_pton(AF_INET, text, &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    return PeerKeyOf(reinterpret_cast<const sockaddr*>(&in));
  }
  sockaddr_in6 in6{};
  if (inet_pton(AF_INET6, text, &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    return PeerKeyOf(reinterpret_cast<const sockaddr*>(&in6));
  }
  return PeerKey{};
}

size_t ShedList::KeyHash::operator()(const PeerKey& k) const {
  uint64_t v = 0;
  std::memcpy(&v, k.bytes.data(), sizeof v);
  v ^= static_cast<uint64_t>(k.family) << 56;
  // A 64-bit mix (the finaliser of MurmurHash3) spreads the bytes.
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdULL;
  v ^= v >> 33;
  v *= 0xc4ceb9fe1a85ec53ULL;
  v ^= v >> 33;
  return static_cast<size_t>(v);
}

ShedList::~ShedList() {
  for (Entry* head : heads_) {
    while (head != nullptr) {
      // Unlist clears next_, so it is read first.
      Entry* next = head->next_;
      Unlist(*head);
      head = next;
    }
  }
}

void ShedList::Join(Entry& e, const PeerKey& key) {
  if (e.peer_ != nullptr) {
    Leave(e);
  }
  Peer* peer = nullptr;
  try {
    // A map's elements stay in place when it rehashes, so peer_ holds good until Leave erases the
    // record.
    peer = &peers_[key];
  } catch (const std::bad_alloc&) {
    return;  // no memory for a new peer: the connection is never listed
  }
  peer->key = key;
  ++peer->joined;
  e.peer_ = peer;
}

void ShedList::Leave(Entry& e) {
  if (e.peer_ == nullptr) {
    return;
  }
  // Unlist follows peer_, so it must run before the pointer is cleared.
  Unlist(e);
  Peer* peer = e.peer_;
  e.peer_ = nullptr;
  if (--peer->joined == 0) {
    peers_.erase(peer->key);
  }
}

void ShedList::Mark(Entry& e, Kind kind, Clock::time_point now) {
  if (e.peer_ == nullptr) {
    return;
  }
  // The old links are undone while kind_ still names the list they belong to.
  Unlist(e);
  e.kind_ = kind;
  e.since_ = now;
  e.listed_ = true;
  Entry*& head = heads_[static_cast<size_t>(kind)];
  Entry*& tail = tails_[static_cast<size_t>(kind)];
  e.prev_ = tail;
  e.next_ = nullptr;
  (tail != nullptr ? tail->next_ : head) = &e;
  tail = &e;
  Peer& peer = *e.peer_;
  e.peerPrev_ = peer.tail;
  e.peerNext_ = nullptr;
  (peer.tail != nullptr ? peer.tail->peerNext_ : peer.head) = &e;
  peer.tail = &e;
  // Unlist does not lower most_, so it is an upper bound that Victim tightens when it walks the
  // peers.
  most_ = std::max(most_, ++peer.listed);
  Count(kind, 1);
}

void ShedList::Count(Kind kind, int delta) {
  auto& n = kinds_[static_cast<size_t>(kind)];
  // Only the loop's thread writes, so a separate load and store lose no update. A delta of -1
  // wraps as unsigned: 3 plus the largest size_t is 2.
  n.store(n.load(std::memory_order_relaxed) + static_cast<size_t>(delta),
          std::memory_order_relaxed);
  size_.store(
      size_.load(std::memory_order_relaxed) + static_cast<size_t>(delta),
      std::memory_order_relaxed);
  if (kind == Kind::kSilent) {
    // Reads the head of the list, so callers change the links before they call Count.
    const Entry* oldest = heads_[static_cast<size_t>(Kind::kSilent)];
    oldestSilent_.store(
        oldest != nullptr ? oldest->since_.time_since_epoch().count() : 0,
        std::memory_order_relaxed);
  }
}

void ShedList::Unmark(Entry& e) { Unlist(e); }

void ShedList::Unlist(Entry& e) {
  if (!e.listed_) {
    return;
  }
  const size_t kind = static_cast<size_t>(e.kind_);
  (e.prev_ != nullptr ? e.prev_->next_ : heads_[kind]) = e.next_;
  (e.next_ != nullptr ? e.next_->prev_ : tails_[kind]) = e.prev_;
  Peer& peer = *e.peer_;
  (e.peerPrev_ != nullptr ? e.peerPrev_->peerNext_ : peer.head) = e.peerNext_;
  (e.peerNext_ != nullptr ? e.peerNext_->peerPrev_ : peer.tail) = e.peerPrev_;
  --peer.listed;
  e.prev_ = e.next_ = e.peerPrev_ = e.peerNext_ = nullptr;
  e.listed_ = false;
  Count(e.kind_, -1);
}

bool ShedList::Eligible(const Entry& e, Clock::time_point now) {
  return e.kind_ == Kind::kIdle || now - e.since_ >= kSilentGrace;
}

bool ShedList::Sheddable(Clock::time_point now) const {
  if (count(Kind::kIdle) > 0) {
    return true;
  }
  // The value means something only while a silent entry is listed, hence the count check beside
  // it.
  const Clock::rep oldest = oldestSilent_.load(std::memory_order_relaxed);
  return count(Kind::kSilent) > 0 &&
         now - Clock::time_point(Clock::duration(oldest)) >= kSilentGrace;
}

ShedList::Entry* ShedList::Victim(Clock::time_point now) const {
  Entry* idle = heads_[static_cast<size_t>(Kind::kIdle)];
  Entry* silent = heads_[static_cast<size_t>(Kind::kSilent)];
  // Each kind is listed oldest first: when the oldest silent one may not
  // go yet, none may.
  if (silent != nullptr && !Eligible(*silent, now)) {
    silent = nullptr;
  }
  if (idle == nullptr && silent == nullptr) {
    return nullptr;
  }
  // No peer holds more than one: the oldest entry of all that may go.
  if (most_ <= 1) {
    if (idle == nullptr) {
      return silent;
    }
    if (silent == nullptr) {
      return idle;
    }
    // On equal times the idle entry goes.
    return silent->since_ < idle->since_ ? silent : idle;
  }
  size_t most = 0;
  size_t mostEligible = 0;
  Entry* victim = nullptr;
  for (const auto& [key, peer] : peers_) {
    // Taken before any peer is skipped, so the bound also covers peers with nothing eligible.
    most = std::max(most, peer.listed);
    if (peer.listed == 0 || peer.listed < mostEligible) {
      continue;
    }
    Entry* first = peer.head;
    // A peer's list mixes both kinds, so an idle entry may stand behind a silent one still in its
    // grace.
    while (first != nullptr && !Eligible(*first, now)) {
      first = first->peerNext_;
    }
    if (first == nullptr) {
      continue;
    }
    // The first candidate passes on the count alone, as mostEligible is still 0, so victim is not
    // null when its time is compared.
    if (peer.listed > mostEligible || first->since_ < victim->since_) {
      mostEligible = peer.listed;
      victim = first;
    }
  }
  most_ = most;
  return victim;
}

size_t ShedList::Shed(size_t n, Clock::time_point now) {
  size_t shed = 0;
  while (shed < n) {
    Entry* victim = Victim(now);
    if (victim == nullptr) {
      break;
    }
    // Taking the victim off first means the next round finds another one, even when this one is
    // spared.
    Unlist(*victim);
    if (victim->HasPendingBytes()) {
      continue;
    }
    ++shed;
    victim->Shed();
  }
  return shed;
}

size_t DescriptorReserve(size_t limit) {
  if (limit == 0) {
    return 0;
  }
  // A limit of 1024 keeps 32 free, 256 keeps 16, and 40 keeps 10, where the quarter caps the
  // minimum.
  return std::min(std::max<size_t>(16, limit / 32), limit / 4);
}

bool InDescriptorReserve(int fd, size_t limit) {
  // With a limit of 1024 the reserve starts at descriptor 992. The sign is checked before the
  // cast, which would turn -1 into a huge number.
  return limit > 0 && fd >= 0 &&
         static_cast<size_t>(fd) + DescriptorReserve(limit) >= limit;
}

int LowestFreeDescriptor() {
  int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  // EBADF means standard error is closed and cannot be duplicated; open also takes the lowest free
  // number.
  if (fd < 0 && errno == EBADF) {
    fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    return -1;
  }
  ::close(fd);
  return fd;
}

}  // namespace orvanta::http
