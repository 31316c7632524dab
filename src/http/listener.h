#ifndef ORVANTA_HTTP_LISTENER_H_
#define ORVANTA_HTTP_LISTENER_H_

#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace orvanta::http {

// Endpoint is one port to serve and the handler that answers there; `host`
// is the one address to listen on, empty for every local address.
struct Endpoint {
  std::string port;
  RequestHandler handler;
  std::string host;
};

// Serve listens at each endpoint's port (a number, or a service name such
// as "http"; "0" lets the system choose) on its host, an IPv4 or IPv6
// literal, or on every local address with dual-stack IPv6 sockets (IPv4
// alone where the machine has no IPv6) when the host is empty, and
// serves each endpoint's handler on the same event loops: one per usable
// core (LoopCount), each run by one thread and accepting on a listening
// socket of its own per endpoint (SO_REUSEPORT; the first socket of a port
// is bound without it, so a port that is already taken still fails with
// "bind: Address already in use"). The soft limit of open descriptors is
// raised to the hard limit first; near that limit, and when an accept
// finds none left (EMFILE, ENFILE), the connections of every loop that
// hold no request (idle between requests, or silent since they connected)
// are closed, longest first, so that new clients are served. It returns
// only on failure: a port it cannot use, a refused bind, or an accept
// failure other than those retried (every error but a closed, invalid or
// unsupported listening socket is retried, after a pause that doubles from
// 5 ms up to 1 s while the failures last). The error reads like "listen
// tcp :80: bind: Permission denied", "listen tcp 127.0.0.1:80: bind:
// Address already in use" or "listen tcp [::1]:80: bind: ...", and "listen
// tcp name:80: not an IPv4 or IPv6 address" for a host that is not one.
[[nodiscard]] Error Serve(std::vector<Endpoint> endpoints);

// ListenAndServe is Serve with one endpoint.
[[nodiscard]] Error ListenAndServe(std::string_view port,
                                   RequestHandler handler);

// LoopCount is the number of event loops: the CPUs this process may run on
// (its affinity mask, so a server pinned with taskset runs one loop per
// pinned core), no more than its cgroup's CPU quota rounded up, at least
// 1.
unsigned LoopCount();

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_LISTENER_H_
