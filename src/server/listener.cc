#include "server/listener.h"

#include <netdb.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/log.h"
#include "server/session.h"

namespace orvanta::server {

namespace {

// UsableCores is the number of CPUs this process may run on (its affinity
// mask, so a server pinned with taskset runs one thread per pinned core), at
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

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

// ResolvePort turns the port text into a number: decimal digits, or a TCP
// service name from the system's services database.
Result<uint16_t> ResolvePort(std::string_view text) {
  const std::string prefix = "listen tcp :" + std::string(text) + ": ";
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    uint32_t n = 0;
    for (const char c : text) {
      n = n * 10 + static_cast<uint32_t>(c - '0');
      if (n > 65535) {
        return Fail(prefix + "invalid port");
      }
    }
    return static_cast<uint16_t>(n);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  const std::string name(text);
  if (name.find('\0') == std::string::npos &&
      getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) ==
          0 &&
      found != nullptr) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return Fail(prefix + "unknown port");
}

// Transient is true for accept failures that a later accept may not meet:
// out of descriptors or memory, or a connection that died in the backlog.
bool Transient(const error_code& ec) {
  return ec != net::error::operation_aborted &&
         ec != net::error::bad_descriptor &&
         ec != net::error::invalid_argument && ec != net::error::not_socket &&
         ec != net::error::operation_not_supported;
}

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::acceptor acceptor,
           std::shared_ptr<const RequestHandler> handler, std::string name)
      : ioc_(ioc),
        acceptor_(std::move(acceptor)),
        retry_(ioc),
        handler_(std::move(handler)),
        name_(std::move(name)) {}

  void Accept() {
    acceptor_.async_accept(net::make_strand(ioc_),
                           boost::beast::bind_front_handler(
                               &Listener::OnAccept, shared_from_this()));
  }

  const std::optional<Error>& failure() const { return failure_; }

 private:
  void OnAccept(error_code ec, tcp::socket socket) {
    if (ec) {
      if (!Transient(ec)) {
        failure_ = Error{"accept tcp " + name_ + ": " + ec.message()};
        ioc_.stop();
        return;
      }
      Log("http: Accept error: " + ec.message() + "; retrying in 50ms");
      retry_.expires_after(kAcceptRetry);
      retry_.async_wait(
          [self = shared_from_this()](error_code) { self->Accept(); });
      return;
    }
    StartSession(std::move(socket), handler_);
    Accept();
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::shared_ptr<const RequestHandler> handler_;
  std::string name_;
  std::optional<Error> failure_;
};

}  // namespace

Error ListenAndServe(std::string_view port, RequestHandler handler) {
  auto number = ResolvePort(port);
  if (!number) {
    return number.error();
  }
  const std::string prefix = "listen tcp :" + std::string(port) + ": ";
  const unsigned threads = UsableCores();
  net::io_context ioc(static_cast<int>(threads));
  tcp::acceptor acceptor(ioc);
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
  auto listener = std::make_shared<Listener>(
      ioc, std::move(acceptor),
      std::make_shared<const RequestHandler>(std::move(handler)),
      name + std::to_string(*number));
  listener->Accept();
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) {
    pool.emplace_back([&ioc] { ioc.run(); });
  }
  ioc.run();
  for (auto& t : pool) {
    t.join();
  }
  return listener->failure().value_or(Error{"server stopped"});
}

}  // namespace orvanta::server
