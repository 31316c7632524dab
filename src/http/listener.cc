#include "http/listener.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "http/acceptor.h"
#include "http/event_loop.h"
#include "http/loop_context.h"
#include "util/cpu_quota.h"
#include "util/port.h"
#include "util/unique_fd.h"

namespace orvanta::http {

namespace {

std::string SystemText(int err) { return std::system_category().message(err); }

// RaiseFileLimit lifts the soft limit of open descriptors to the hard
// limit, so the number of connections is bound by what the system allows
// rather than by the soft default of 1,024. A failure leaves the limit as
// it was.
void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur >= limit.rlim_max) {
    return;
  }
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

// Address is a wildcard address of one family at one port, or one host's.
struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_INET6;

  static Address At(const HostAddress& host) {
    Address a;
    a.storage = host.storage;
    a.len = host.len;
    a.family = host.family;
    return a;
  }
  static Address Any(int family, uint16_t port) {
    Address a;
    a.family = family;
    if (family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_any;
      in6->sin6_port = htons(port);
      a.len = sizeof *in6;
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&a.storage);
      in4->sin_family = AF_INET;
      in4->sin_addr.s_addr = htonl(INADDR_ANY);
      in4->sin_port = htons(port);
      a.len = sizeof *in4;
    }
    return a;
  }
  const sockaddr* get() const {
    return reinterpret_cast<const sockaddr*>(&storage);
  }
};

// OpenSocket opens a TCP socket of `family`, dual-stack for IPv6, with
// SO_REUSEADDR so a port whose old connections linger in TIME_WAIT can be
// bound again, and SO_REUSEPORT when `share`. Fails with errno set.
UniqueFd OpenSocket(int family, bool share) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int zero = 0;
  const int one = 1;
  if (fd && family == AF_INET6 &&
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) !=
          0) {
    fd.reset();
  }
  if (fd &&
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    fd.reset();
  }
  if (fd && share &&
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    fd.reset();
  }
  return fd;
}

// Sockets are the listening sockets of one port: one per loop, or a single
// one when the port cannot be shared.
struct Sockets {
  std::vector<UniqueFd> fds;
  std::string name;  // "[::]:80", for accept errors
};

// ListenOn binds `loops` listening sockets to `host` (every address when
// empty) at `port`. The first socket claims the port: it is bound without
// SO_REUSEPORT, so the bind fails with "Address already in use" when anyone
// (another instance of this server included) holds the port. Only then does it
// allow the port to be shared, and each further loop binds a socket of its own
// to it; the kernel spreads new connections over them.
Result<Sockets> ListenOn(std::string_view host, std::string_view port,
                         unsigned loops) {
  const std::string where = "listen tcp " + ListenName(host, port);
  const std::string prefix = where + ": ";
  auto number = ResolvePort(port);
  if (!number) {
    return std::unexpected(Wrap(where, number.error()));
  }
  auto fail = [&](std::string_view what, int err) {
    return std::unexpected(
        Error{prefix + std::string(what) + ": " + SystemText(err)});
  };
  Address addr = Address::Any(AF_INET6, *number);
  if (!host.empty()) {
    auto one = ResolveHost(host, *number);
    if (!one) {
      return std::unexpected(Wrap(where, one.error()));
    }
    addr = Address::At(*one);
  }
  UniqueFd first = OpenSocket(addr.family, false);
  if (!first && host.empty() && errno == EAFNOSUPPORT) {
    // No IPv6 on this machine: IPv4 alone.
    addr = Address::Any(AF_INET, *number);
    first = OpenSocket(AF_INET, false);
  }
  if (!first) {
    return fail("socket", errno);
  }
  if (::bind(first.get(), addr.get(), addr.len) != 0) {
    return fail("bind", errno);
  }
  // With PORT 0 the system chose the port: the other sockets take the same.
  socklen_t len = sizeof addr.storage;
  if (::getsockname(first.get(), reinterpret_cast<sockaddr*>(&addr.storage),
                    &len) != 0) {
    return fail("bind", errno);
  }
  Sockets out;
  out.name = !host.empty() ? ListenName(host, std::to_string(*number))
                           : (addr.family == AF_INET6 ? "[::]:" : "0.0.0.0:") +
                                 std::to_string(*number);
  const int one = 1;
  const bool shared = ::setsockopt(first.get(), SOL_SOCKET, SO_REUSEPORT, &one,
                                   sizeof one) == 0;
  out.fds.push_back(std::move(first));
  for (unsigned i = 1; shared && i < loops; ++i) {
    UniqueFd s = OpenSocket(addr.family, true);
    if (!s || ::bind(s.get(), addr.get(), addr.len) != 0) {
      return fail("bind", errno);
    }
    out.fds.push_back(std::move(s));
  }
  for (const UniqueFd& s : out.fds) {
    if (::listen(s.get(), SOMAXCONN) != 0) {
      return fail("listen", errno);
    }
  }
  return out;
}

}  // namespace

unsigned LoopCount() { return orvanta::LoopCount(); }

Error Serve(std::vector<Endpoint> endpoints) {
  const unsigned n = LoopCount();
  std::vector<Sockets> sockets;
  for (const Endpoint& e : endpoints) {
    auto s = ListenOn(e.host, e.port, n);
    if (!s) {
      return s.error();
    }
    sockets.push_back(std::move(*s));
  }
  RaiseFileLimit();
  // Declared in this order so that they go in the reverse: every loop's
  // sessions close before its loop, and the acceptors' handles close with
  // the loops, before the acceptors go.
  AcceptGroup group;
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::vector<std::unique_ptr<LoopContext>> contexts;
  for (unsigned i = 0; i < n; ++i) {
    loops.push_back(std::make_unique<EventLoop>());
    contexts.push_back(std::make_unique<LoopContext>(*loops.back()));
    group.contexts.push_back(contexts.back().get());
  }
  group.stop = [&loops] {
    for (auto& l : loops) {
      l->Stop();
    }
  };
  for (size_t e = 0; e < endpoints.size(); ++e) {
    // One acceptor per socket. Where the port cannot be shared, the one
    // socket's acceptor hands connections to every loop in turn.
    std::vector<UniqueFd>& fds = sockets[e].fds;
    for (size_t i = 0; i < fds.size(); ++i) {
      std::vector<LoopContext*> targets;
      if (fds.size() == n) {
        targets.push_back(contexts[i].get());
      } else {
        targets = group.contexts;
      }
      acceptors.push_back(std::make_unique<Acceptor>(
          *contexts[i], std::move(targets), group, std::move(fds[i]),
          endpoints[e].handler, sockets[e].name));
      if (auto ok = acceptors.back()->Start(); !ok) {
        return Error{"listen tcp " +
                     ListenName(endpoints[e].host, endpoints[e].port) +
                     ": listen: " + ok.error().message};
      }
    }
  }
  std::vector<std::thread> threads;
  for (size_t i = 1; i < contexts.size(); ++i) {
    threads.emplace_back([&c = *contexts[i]] { c.Run(); });
  }
  contexts[0]->Run();
  for (auto& t : threads) {
    t.join();
  }
  for (auto& a : acceptors) {
    a->Close();
  }
  for (auto& a : acceptors) {
    if (a->failure()) {
      return *a->failure();
    }
  }
  return Error{"server stopped"};
}

Error ListenAndServe(std::string_view port, RequestHandler handler) {
  std::vector<Endpoint> one;
  one.push_back({std::string(port), std::move(handler), ""});
  return Serve(std::move(one));
}

}  // namespace orvanta::http
