#ifndef ORVANTA_HTTP_LISTENER_H_
#define ORVANTA_HTTP_LISTENER_H_

#include <string_view>

#include "http/http.h"

namespace orvanta::http {

// ListenAndServe listens on every local address at `port` (a number, or a
// service name such as "http"; "0" lets the system choose) with dual-stack
// IPv6 sockets, or IPv4 alone where the machine has no IPv6, and serves
// `handler` on one event loop per usable core (the CPU affinity mask), each
// run by one thread and accepting on a listening socket of its own
// (SO_REUSEPORT; the first socket is bound without it, so a port that is
// already taken still fails with "bind: Address already in use"). The soft
// limit of open descriptors is raised to the hard limit first; near that
// limit, and when an accept finds none left (EMFILE, ENFILE), the
// longest-idle kept-alive connections of every loop are closed so that new
// clients are served. It returns only on failure: a port it cannot use, a
// refused bind, or an accept failure other than those retried (every error
// but a closed, invalid or unsupported listening socket is retried, after a
// pause that doubles from 5 ms up to 1 s while the failures last). The
// error reads like "listen tcp :80: bind:
// Permission denied".
[[nodiscard]] Error ListenAndServe(std::string_view port,
                                   RequestHandler handler);

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_LISTENER_H_
