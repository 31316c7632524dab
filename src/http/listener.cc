#include "http/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/accept_backoff.h"
#include "http/event_loop.h"
#include "http/session.h"
#include "util/log.h"
#include "util/peer.h"
#include "util/port.h"
#include "util/unique_fd.h"

namespace orvanta::http {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Idle connections each loop closes when an accept finds no descriptor.
constexpr size_t kShedBatch = 16;

// UsableCores is the number of CPUs this process may run on (its affinity
// mask, so a server pinned with taskset runs one loop per pinned core), at
// least 1.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) {
      return static_cast<unsigned>(n);
    }
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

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

// FileLimit is the soft limit of open descriptors, 0 when unlimited.
size_t FileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return 0;
  }
  return static_cast<size_t>(limit.rlim_cur);
}

// ShedIdle asks `loop` to close up to `perLoop` of its longest-idle
// kept-alive connections (they hold no request; RFC 9112 section 9.5 lets
// a server close an inactive connection), so that a new client gets a
// descriptor. Returns how many idle connections the loop had; 0 means
// nothing could be shed there.
size_t ShedIdle(EventLoop& loop, size_t perLoop) {
  const size_t idle = loop.idleCount();
  if (idle > 0) {
    loop.Post([&loop, perLoop] { loop.ShedIdle(perLoop); });
  }
  return idle;
}

// Transient is true for accept failures that a later accept may not meet:
// out of descriptors or memory, or a connection that died in the backlog.
bool Transient(int err) {
  return err != EBADF && err != EINVAL && err != ENOTSOCK && err != EOPNOTSUPP;
}

// Acceptor takes connections on one listening socket and hands each to the
// next of its loops in turn, where it stays. With one socket per loop its
// only loop is the one it runs on, and a session starts where it was
// accepted.
class Acceptor final : public Watcher {
 public:
  Acceptor(std::vector<EventLoop*> loops, std::vector<Acceptor*>& all,
           AcceptBackoff& backoff, UniqueFd socket,
           const RequestHandler& handler, const std::string& name)
      : loops_(std::move(loops)),
        all_(all),
        backoff_(backoff),
        socket_(std::move(socket)),
        handler_(handler),
        name_(name),
        fileLimit_(FileLimit()),
        fileReserve_(std::max<size_t>(8, fileLimit_ / 32)) {}

  // Start watches the listening socket on the loop that runs this
  // acceptor, its first.
  bool Start() {
    const int flags = ::fcntl(socket_.get(), F_GETFL);
    return flags >= 0 &&
           ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK) == 0 &&
           loops_[0]->Watch(socket_.get(), *this, EPOLLIN, false);
  }

  void OnReady(uint32_t) override {
    if (!waiting_) {
      Accept();
    }
  }

  const std::optional<Error>& failure() const { return failure_; }

 private:
  // ShedIdleEverywhere sheds idle connections on every loop of the process
  // (descriptors are the process's, whichever loop holds them) and returns
  // how many idle connections the loops had.
  size_t ShedIdleEverywhere(size_t perLoop) {
    size_t idle = 0;
    for (Acceptor* a : all_) {
      for (EventLoop* l : a->loops_) {
        idle += ShedIdle(*l, perLoop);
      }
    }
    return idle;
  }

  // RetryAfter accepts again after a pause. Meanwhile the listening
  // socket is not watched, so that what waits in the backlog does not
  // wake the loop on every turn.
  void RetryAfter(std::chrono::steady_clock::duration pause) {
    waiting_ = true;
    (void)loops_[0]->Rewatch(socket_.get(), *this, 0, false);
    loops_[0]->After(pause, [this] {
      waiting_ = false;
      (void)loops_[0]->Rewatch(socket_.get(), *this, EPOLLIN, false);
      Accept();
    });
  }

  // Accept takes one connection from the backlog. The listening socket is
  // watched level-triggered, so the loop's next wait reports it again
  // while more are there, and no accept is spent to learn the backlog is
  // empty. The peer's address comes back from accept itself, so no
  // getpeername(2) follows.
  void Accept() {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(socket_.get(), reinterpret_cast<sockaddr*>(&addr),
                             &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
          errno != ECONNABORTED) {
        Failed(errno);
      }
      return;
    }
    if (retrying_) {
      retrying_ = false;
      backoff_.Succeeded();
    }
    Started(UniqueFd(fd), addr, len);
  }

  void Failed(int err) {
    const error_code ec(err, boost::system::system_category());
    if (!Transient(err)) {
      failure_ = Error{"accept tcp " + name_ + ": " + ec.message()};
      for (Acceptor* a : all_) {
        for (EventLoop* l : a->loops_) {
          l->Stop();
        }
      }
      return;
    }
    if ((err == EMFILE || err == ENFILE) &&
        ShedIdleEverywhere(kShedBatch) > 0) {
      // Idle connections are closing: accept again once they have.
      RetryAfter(AcceptBackoff::kFirst);
      return;
    }
    // Back off while the condition lasts, so the log gets a few lines a
    // second at most.
    const auto [until, pause] = backoff_.Failed();
    if (pause.count() != 0) {
      Log("http: Accept error: " + ec.message() + "; retrying in " +
          std::to_string(pause.count()) + "ms");
    }
    retrying_ = true;
    RetryAfter(until - std::chrono::steady_clock::now());
  }

  void Started(UniqueFd fd, const sockaddr_storage& addr, socklen_t len) {
    EventLoop& loop = *loops_[next_];
    next_ = (next_ + 1) % loops_.size();
    // Descriptors are allocated lowest first, so one this high means at
    // most fileReserve_ are left: keep them for new clients and files.
    if (fileLimit_ > 0 &&
        static_cast<size_t>(fd.get()) + fileReserve_ >= fileLimit_) {
      (void)ShedIdleEverywhere(1);
    }
    tcp::endpoint remote;
    if (len <= remote.capacity()) {
      std::memcpy(remote.data(), &addr, len);
      remote.resize(len);
    }
    std::string peer = FormatPeer(remote);
    if (&loop == loops_[0]) {
      // Accepted on the loop it belongs to: start at once.
      StartSession(loop, std::move(fd), std::move(peer), handler_);
      return;
    }
    loop.Post([&loop, &handler = handler_, peer = std::move(peer),
               raw = fd.release()]() mutable {
      StartSession(loop, UniqueFd(raw), std::move(peer), handler);
    });
  }

  std::vector<EventLoop*> loops_;
  std::vector<Acceptor*>& all_;
  AcceptBackoff& backoff_;
  UniqueFd socket_;
  const RequestHandler& handler_;
  std::string name_;
  size_t fileLimit_;
  size_t fileReserve_;
  size_t next_ = 0;
  bool waiting_ = false;   // a retry is due
  bool retrying_ = false;  // the last accept failed
  std::optional<Error> failure_;
};

// OpenSocket opens `acceptor` as a TCP socket of `endpoint`'s protocol,
// dual-stack for IPv6, with SO_REUSEADDR so a port whose old connections
// linger in TIME_WAIT can be bound again. Returns the first failure.
error_code OpenSocket(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && endpoint.protocol() == tcp::v6()) {
    acceptor.set_option(net::ip::v6_only(false), ec);
  }
  if (!ec) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  return ec;
}

}  // namespace

Error ListenAndServe(std::string_view port, RequestHandler handler) {
  auto number = ResolvePort(port);
  if (!number) {
    return number.error();
  }
  RaiseFileLimit();
  const std::string prefix = "listen tcp :" + std::string(port) + ": ";
  std::vector<std::unique_ptr<EventLoop>> loops;
  for (unsigned i = 0, n = UsableCores(); i < n; ++i) {
    loops.push_back(std::make_unique<EventLoop>());
  }
  // The first socket claims the port: it is bound without SO_REUSEPORT, so
  // the bind fails with "Address already in use" when anyone (another
  // instance of this server included) holds the port. Only then does it
  // allow the port to be shared, and each further loop binds a socket of
  // its own to it; the kernel spreads new connections over them.
  // The sockets are set up with the library's acceptor, for its errors,
  // then handed to the loops.
  net::io_context setup;
  std::vector<tcp::acceptor> sockets;
  sockets.emplace_back(setup);
  tcp::endpoint endpoint(tcp::v6(), *number);
  error_code ec = OpenSocket(sockets[0], endpoint);
  if (ec == net::error::address_family_not_supported) {
    // No IPv6 on this machine: IPv4 alone.
    endpoint = tcp::endpoint(tcp::v4(), *number);
    ec = OpenSocket(sockets[0], endpoint);
  }
  if (ec) {
    return Error{prefix + "socket: " + ec.message()};
  }
  if (sockets[0].bind(endpoint, ec); ec) {
    return Error{prefix + "bind: " + ec.message()};
  }
  // With PORT 0 the system chose the port: the other sockets take the same.
  endpoint.port(sockets[0].local_endpoint(ec).port());
  using ReusePort =
      net::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  if (sockets[0].set_option(ReusePort(true), ec); !ec) {
    for (size_t i = 1; i < loops.size() && !ec; ++i) {
      tcp::acceptor s(setup);
      if (ec = OpenSocket(s, endpoint); !ec) {
        s.set_option(ReusePort(true), ec);
      }
      if (!ec) {
        s.bind(endpoint, ec);
      }
      if (!ec) {
        sockets.push_back(std::move(s));
      }
    }
    if (ec) {
      return Error{prefix + "bind: " + ec.message()};
    }
  }
  for (auto& s : sockets) {
    if (s.listen(tcp::socket::max_listen_connections, ec); ec) {
      return Error{prefix + "listen: " + ec.message()};
    }
  }
  const std::string name =
      (endpoint.protocol() == tcp::v6() ? "[::]:" : "0.0.0.0:") +
      std::to_string(*number);
  // One acceptor per socket. Where the port cannot be shared, the one
  // socket's acceptor hands connections to every loop in turn.
  std::vector<Acceptor*> all;
  AcceptBackoff backoff;
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  for (size_t i = 0; i < sockets.size(); ++i) {
    std::vector<EventLoop*> served;
    if (sockets.size() == loops.size()) {
      served.push_back(loops[i].get());
    } else {
      for (auto& l : loops) {
        served.push_back(l.get());
      }
    }
    error_code ignored;
    acceptors.push_back(std::make_unique<Acceptor>(
        std::move(served), all, backoff, UniqueFd(sockets[i].release(ignored)),
        handler, name));
    all.push_back(acceptors.back().get());
  }
  for (auto& a : acceptors) {
    if (!a->Start()) {
      return Error{
          prefix + "listen: " +
          error_code(errno, boost::system::system_category()).message()};
    }
  }
  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops.size(); ++i) {
    threads.emplace_back([&loop = *loops[i]] { loop.Run(); });
  }
  loops[0]->Run();
  for (auto& t : threads) {
    t.join();
  }
  for (auto& a : acceptors) {
    if (a->failure()) {
      return *a->failure();
    }
  }
  return Error{"server stopped"};
}

}  // namespace orvanta::http
