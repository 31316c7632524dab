#include "server/listener.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/event_loop.h"
#include "server/log.h"
#include "server/peer.h"
#include "server/port.h"
#include "server/session.h"

namespace orvanta::server {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Pauses after a transient accept failure: the first, then doubled after
// each further failure in a row, up to the last.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kLastAcceptPause = std::chrono::milliseconds(1000);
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

// OutOfDescriptors is true for EMFILE and ENFILE.
bool OutOfDescriptors(const error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE);
}

// ShedIdle asks the loops to close up to `perLoop` each of their
// longest-idle kept-alive connections (they hold no request; RFC 9112
// section 9.5 lets a server close an inactive connection), so that a new
// client gets a descriptor. Returns how many idle connections the loops
// had; 0 means nothing could be shed.
size_t ShedIdle(std::vector<std::unique_ptr<EventLoop>>& loops,
                size_t perLoop) {
  size_t idle = 0;
  for (auto& l : loops) {
    if (const size_t n = l->idleCount(); n > 0) {
      idle += n;
      net::post(l->context(),
                [&loop = *l, perLoop] { loop.ShedIdle(perLoop); });
    }
  }
  return idle;
}

// Transient is true for accept failures that a later accept may not meet:
// out of descriptors or memory, or a connection that died in the backlog.
bool Transient(const error_code& ec) {
  return ec != net::error::operation_aborted &&
         ec != net::error::bad_descriptor &&
         ec != net::error::invalid_argument && ec != net::error::not_socket &&
         ec != net::error::operation_not_supported;
}

// Acceptor takes connections on the one listening socket and hands each to
// the next loop in turn, where it stays.
class Acceptor {
 public:
  Acceptor(std::vector<std::unique_ptr<EventLoop>>& loops,
           tcp::acceptor acceptor, const RequestHandler& handler,
           std::string name)
      : loops_(loops),
        acceptor_(std::move(acceptor)),
        retry_(loops[0]->context()),
        handler_(handler),
        name_(std::move(name)),
        fileLimit_(FileLimit()),
        fileReserve_(std::max<size_t>(8, fileLimit_ / 32)) {}

  void Accept() {
    EventLoop& loop = *loops_[next_];
    acceptor_.async_accept(loop.context(),
                           [this, &loop](error_code ec, tcp::socket socket) {
                             OnAccept(ec, loop, std::move(socket));
                           });
  }

  const std::optional<Error>& failure() const { return failure_; }

 private:
  void OnAccept(error_code ec, EventLoop& loop, tcp::socket socket) {
    if (ec) {
      if (!Transient(ec)) {
        failure_ = Error{"accept tcp " + name_ + ": " + ec.message()};
        for (auto& l : loops_) {
          l->Stop();
        }
        return;
      }
      if (OutOfDescriptors(ec) && ShedIdle(loops_, kShedBatch) > 0) {
        // Idle connections are closing: accept again once they have.
        retry_.expires_after(kFirstAcceptPause);
        retry_.async_wait([this](error_code) { Accept(); });
        return;
      }
      // Back off while the condition lasts, so the log gets a few lines a
      // second at most.
      pause_ = pause_ == std::chrono::milliseconds(0)
                   ? kFirstAcceptPause
                   : std::min(pause_ * 2, kLastAcceptPause);
      Log("http: Accept error: " + ec.message() + "; retrying in " +
          std::to_string(pause_.count()) + "ms");
      retry_.expires_after(pause_);
      retry_.async_wait([this](error_code) { Accept(); });
      return;
    }
    pause_ = std::chrono::milliseconds(0);
    next_ = (next_ + 1) % loops_.size();
    // Descriptors are allocated lowest first, so one this high means at
    // most fileReserve_ are left: keep them for new clients and files.
    if (fileLimit_ > 0 &&
        static_cast<size_t>(socket.native_handle()) + fileReserve_ >=
            fileLimit_) {
      (void)ShedIdle(loops_, 1);
    }
    error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    if (!ignored) {
      socket.set_option(tcp::no_delay(true), ignored);
      net::post(loop.context(), [&loop, &handler = handler_,
                                 peer = FormatPeer(remote),
                                 s = std::move(socket)]() mutable {
        StartSession(loop, Socket(std::move(s)), std::move(peer), handler);
      });
    }
    Accept();
  }

  std::vector<std::unique_ptr<EventLoop>>& loops_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  const RequestHandler& handler_;
  std::string name_;
  size_t fileLimit_;
  size_t fileReserve_;
  size_t next_ = 0;
  std::chrono::milliseconds pause_{0};
  std::optional<Error> failure_;
};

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
  tcp::acceptor acceptor(loops[0]->context());
  error_code ec;
  tcp::endpoint endpoint(tcp::v6(), *number);
  acceptor.open(tcp::v6(), ec);
  if (ec == net::error::address_family_not_supported) {
    // No IPv6 on this machine: IPv4 alone.
    endpoint = tcp::endpoint(tcp::v4(), *number);
    acceptor.open(tcp::v4(), ec);
  } else if (!ec) {
    acceptor.set_option(net::ip::v6_only(false), ec);
  }
  if (ec) {
    return Error{prefix + "socket: " + ec.message()};
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) {
    return Error{prefix + "bind: " + ec.message()};
  }
  if (acceptor.listen(tcp::socket::max_listen_connections, ec); ec) {
    return Error{prefix + "listen: " + ec.message()};
  }
  const std::string name =
      endpoint.protocol() == tcp::v6() ? "[::]:" : "0.0.0.0:";
  Acceptor accepting(loops, std::move(acceptor), handler,
                     name + std::to_string(*number));
  accepting.Accept();
  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops.size(); ++i) {
    threads.emplace_back([&loop = *loops[i]] { loop.Run(); });
  }
  loops[0]->Run();
  for (auto& t : threads) {
    t.join();
  }
  return accepting.failure().value_or(Error{"server stopped"});
}

}  // namespace orvanta::server
