#ifndef ORVANTA_UTIL_PORT_H_
#define ORVANTA_UTIL_PORT_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orvanta {

// ResolvePort turns the port text into a number: decimal digits up to
// 65535, or a TCP service name from the system's services database. Fails
// with "invalid port" for a number out of range and "unknown port" for
// anything else.
[[nodiscard]] Result<uint16_t> ResolvePort(std::string_view text);

// HostAddress is one IP address and port to listen on.
struct HostAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

// ResolveHost turns an IPv4 or IPv6 literal ("127.0.0.1", "::1", also
// "[::1]", and a link-local address with its scope, "fe80::1%eth0") into
// its socket address at `port`. Names are not looked up. Fails with "not
// an IPv4 or IPv6 address" for anything else.
[[nodiscard]] Result<HostAddress> ResolveHost(std::string_view text,
                                              uint16_t port);

// ListenName is how an error names the address listened on, as "listen
// tcp <name>: ..." shows it: ":80" for every interface (an empty `host`),
// "127.0.0.1:80", "[::1]:80" (the brackets added where a colon needs them).
std::string ListenName(std::string_view host, std::string_view port);

}  // namespace orvanta

#endif  // ORVANTA_UTIL_PORT_H_
