#ifndef ORVANTA_SERVER_LISTENER_H_
#define ORVANTA_SERVER_LISTENER_H_

#include <string_view>

#include "server/http.h"

namespace orvanta::server {

// ListenAndServe listens on every local address at `port` (a number, or a
// service name such as "http"; "0" lets the system choose) with dual-stack
// IPv6 sockets, or IPv4 alone where the machine has no IPv6, and serves
// `handler` on one event loop per usable core (the CPU affinity mask), each
// run by one thread and accepting on a listening socket of its own
// (SO_REUSEPORT; the first socket is bound without it, so a port that is
// already taken still fails with "bind: Address already in use"). The soft
// limit of open descriptors is raised to the hard limit first. It returns
// only on
// failure: a port it cannot use, a refused bind, or an accept failure that
// is not transient (EMFILE, ENFILE, ECONNABORTED and the like are retried
// after a short pause). The error reads like "listen tcp :80: bind:
// Permission denied".
[[nodiscard]] Error ListenAndServe(std::string_view port,
                                   RequestHandler handler);

}  // namespace orvanta::server

#endif  // ORVANTA_SERVER_LISTENER_H_
