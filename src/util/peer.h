#ifndef ORVANTA_UTIL_PEER_H_
#define ORVANTA_UTIL_PEER_H_

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace orvanta {

// FormatPeer writes an endpoint as "1.2.3.4:5678" for IPv4 (including an
// IPv4 client seen on a dual-stack socket as ::ffff:1.2.3.4) and as
// "[::1]:5678" for IPv6. It cannot fail.
std::string FormatPeer(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace orvanta

#endif  // ORVANTA_UTIL_PEER_H_
