/*
 * Turns the host and port texts of a listen address into socket values, and builds the name that
 * errors show for it. ResolvePort yields the port in host byte order, the form ResolveHost takes
 * and stores in network order. Both report bad input through Result, while ListenName only joins
 * text and checks nothing.
 */
#include "util/port.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace orvanta {

Result<uint16_t> ResolvePort(std::string_view text) {
  // Empty text must be excluded here, since all_of is true for it and the loop would return port
  // 0.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    uint32_t n = 0;
    for (const char c : text) {
      n = n * 10 + static_cast<uint32_t>(c - '0');
      // Checking after each digit keeps n at 655359 or less, so a long digit string cannot wrap
      // around; "65536" fails on its last digit.
      if (n > 65535) {
        return Fail("invalid port");
      }
    }
    return static_cast<uint16_t>(n);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  const std::string name(text);
  // c_str() ends at the first NUL, so "http" followed by a NUL and more text would otherwise match
  // "http".
  if (name.find('\0') == std::string::npos &&
      getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) ==
          0 &&
      found != nullptr) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return Fail("unknown port");
}

Result<HostAddress> ResolveHost(std::string_view text, uint16_t port) {
  const bool bracketed =
      text.size() > 2 && text.front() == '[' && text.back() == ']';
  if (bracketed) {
    text = text.substr(1, text.size() - 2);
  }
  const std::string host(text);
  HostAddress out;
  if (host.empty() || host.find('\0') != std::string::npos) {
    return Fail("not an IPv4 or IPv6 address");
  }
  if (host.find(':') == std::string::npos) {
    if (bracketed) {
      return Fail("not an IPv4 or IPv6 address");  // brackets are IPv6's
    }
    // Four decimal parts only: inet_pton, not the older forms ("10.1",
    // "0x7f.1") that would name another address than the one meant.
    auto* in4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1) {
      return Fail("not an IPv4 or IPv6 address");
    }
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    out.len = sizeof *in4;
    out.family = AF_INET;
    return out;
  }
  // IPv6 through getaddrinfo, which also reads a scope ("%eth0"); a literal
  // only, so no name service is asked.
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
    return Fail("not an IPv4 or IPv6 address");
  }
  const bool usable =
      found->ai_family == AF_INET6 && found->ai_addrlen <= sizeof out.storage;
  // The address belongs to the list getaddrinfo allocated, so it is copied before freeaddrinfo.
  if (usable) {
    std::memcpy(&out.storage, found->ai_addr, found->ai_addrlen);
    out.len = found->ai_addrlen;
    out.family = AF_INET6;
  }
  ::freeaddrinfo(found);
  if (!usable) {
    return Fail("not an IPv4 or IPv6 address");
  }
  return out;
}

std::string ListenName(std::string_view host, std::string_view port) {
  std::string out;
  // "::1" with "80" gives "[::1]:80"; a host that already starts with a bracket is kept as is.
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace orvanta
