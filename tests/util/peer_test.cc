/*
 * Checks how FormatPeer turns a socket address into text. Inet builds addresses in the form the
 * kernel uses, and the table adds ones that are cut short, of another family or empty, which must
 * all give "unknown". FormatPeer gets the length beside the pointer, so a case can shorten the
 * length and leave the bytes intact.
 */
#include "util/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace orvanta {
namespace {

// Address is a socket address as accept fills it.
struct Address {
  // Large and aligned enough for every address family; zeroed, so unset fields such as the scope
  // read as 0.
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const {
    return reinterpret_cast<const sockaddr*>(&storage);
  }
};

// Inet is `text` (IPv4 or IPv6) with `port` and, for IPv6, `scope`.
Address Inet(const char* text, uint16_t port, uint32_t scope = 0) {
  Address a;
  if (sockaddr_in in{}; ::inet_pton(AF_INET, text, &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&a.storage, &in, sizeof in);
    a.length = sizeof in;
    return a;
  }
  sockaddr_in6 in6{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, &in6.sin6_addr), 1) << text;
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  in6.sin6_scope_id = scope;
  std::memcpy(&a.storage, &in6, sizeof in6);
  a.length = sizeof in6;
  return a;
}

TEST(FormatPeerTest, Table) {
  // The loopback interface's index is looked up because the expected text depends on it.
  const uint32_t lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  // An index assumed to belong to no interface, so the scope has to be printed as a number.
  constexpr uint32_t kNoInterface = 4000000;
  Address local;
  local.storage.ss_family = AF_UNIX;
  local.length = sizeof(sockaddr_un);
  Address cut = Inet("1.2.3.4", 5678);
  cut.length = sizeof(sockaddr_in) - 1;
  Address cut6 = Inet("::1", 5678);
  // Longer than a whole IPv4 address but shorter than an IPv6 one, so a length check that ignores
  // the family would let it through.
  cut6.length = sizeof(sockaddr_in) + 4;
  struct Case {
    const char* name;
    Address address;
    std::string want;
  };
  const Case cases[] = {
      {"IPv4", Inet("1.2.3.4", 5678), "1.2.3.4:5678"},
      {"IPv4 bounds", Inet("255.255.255.255", 65535), "255.255.255.255:65535"},
      {"IPv4 any", Inet("0.0.0.0", 0), "0.0.0.0:0"},
      {"IPv4-mapped", Inet("::ffff:1.2.3.4", 5678), "1.2.3.4:5678"},
      {"IPv4-mapped loopback", Inet("::ffff:127.0.0.1", 1), "127.0.0.1:1"},
      {"IPv6 loopback", Inet("::1", 5678), "[::1]:5678"},
      {"IPv6", Inet("2001:db8::7", 80), "[2001:db8::7]:80"},
      {"IPv6 any", Inet("::", 0), "[::]:0"},
      {"IPv4-compatible", Inet("::1.2.3.4", 80), "[::1.2.3.4]:80"},
      {"link-local", Inet("fe80::1", 80, lo), "[fe80::1%lo]:80"},
      {"multicast link-local", Inet("ff02::1", 80, lo), "[ff02::1%lo]:80"},
      {"link-local, no such interface", Inet("fe80::1", 80, kNoInterface),
       "[fe80::1%4000000]:80"},
      {"scope of a global address", Inet("2001:db8::1", 80, lo),
       "[2001:db8::1%" + std::to_string(lo) + "]:80"},
      {"another family", local, "unknown"},
      {"IPv4 cut short", cut, "unknown"},
      {"IPv6 cut short", cut6, "unknown"},
      {"none", Address{}, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatPeer(c.address.get(), c.address.length), c.want);
  }
  // A null pointer with length 0 must be answered without being read.
  EXPECT_EQ(FormatPeer(nullptr, 0), "unknown");
}

}  // namespace
}  // namespace orvanta
