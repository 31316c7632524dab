#include "util/peer.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace orvanta {

namespace {

// Scope is the text of an IPv6 address's scope: the interface's name for a
// link-local unicast (fe80::/10) or multicast (ffx2::) address, its number
// for any other address or an interface that is gone.
std::string Scope(const in6_addr& address, uint32_t scope) {
  const uint8_t* b = address.s6_addr;
  const bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  const bool multicastLinkLocal = b[0] == 0xff && (b[1] & 0x0f) == 0x02;
  if (char name[IF_NAMESIZE];
      (linkLocal || multicastLinkLocal) && ::if_indextoname(scope, name)) {
    return name;
  }
  return std::to_string(scope);
}

}  // namespace

std::string FormatPeer(const sockaddr* addr, socklen_t length) {
  char text[INET6_ADDRSTRLEN];
  std::string out;
  uint16_t port = 0;
  if (addr != nullptr && addr->sa_family == AF_INET &&
      length >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, addr, sizeof in);
    if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) {
      return "unknown";
    }
    out = text;
    port = ntohs(in.sin_port);
  } else if (addr != nullptr && addr->sa_family == AF_INET6 &&
             length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, addr, sizeof in6);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      // The IPv4 client of a dual-stack socket, named as over IPv4.
      if (::inet_ntop(AF_INET, in6.sin6_addr.s6_addr + 12, text, sizeof text) ==
          nullptr) {
        return "unknown";
      }
      out = text;
    } else {
      if (::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) == nullptr) {
        return "unknown";
      }
      out.append("[").append(text);
      if (in6.sin6_scope_id != 0) {
        out.append("%").append(Scope(in6.sin6_addr, in6.sin6_scope_id));
      }
      out.append("]");
    }
    port = ntohs(in6.sin6_port);
  } else {
    return "unknown";
  }
  out.append(":").append(std::to_string(port));
  return out;
}

}  // namespace orvanta
