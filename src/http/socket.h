#ifndef ORVANTA_HTTP_SOCKET_H_
#define ORVANTA_HTTP_SOCKET_H_

#include <boost/asio/generic/stream_protocol.hpp>

namespace orvanta::http {

// Socket is a connected stream socket: TCP in the service, a local socket
// pair where a test drives a session without the network.
using Socket = boost::asio::generic::stream_protocol::socket;

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_SOCKET_H_
