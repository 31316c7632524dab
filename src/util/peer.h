#ifndef ORVANTA_UTIL_PEER_H_
#define ORVANTA_UTIL_PEER_H_

#include <sys/socket.h>

#include <string>

namespace orvanta {

// FormatPeer writes the socket address `addr` of `length` bytes, as accept
// fills it, as "1.2.3.4:5678" for IPv4 (including an IPv4 client seen on a
// dual-stack socket as ::ffff:1.2.3.4) and as "[::1]:5678" for IPv6. An
// IPv6 scope follows a '%': the interface's name for a link-local address
// ("[fe80::1%eth0]:80") while the interface exists, else its number. An
// address of another family, or shorter than its family's, is "unknown".
// It cannot fail.
std::string FormatPeer(const sockaddr* addr, socklen_t length);

}  // namespace orvanta

#endif  // ORVANTA_UTIL_PEER_H_
