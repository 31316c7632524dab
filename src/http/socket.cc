#include "http/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

namespace orvanta::http {

namespace {

namespace net = boost::asio;

// What a socket is watched for until a write finds it full.
constexpr uint32_t kEvents = EPOLLIN | EPOLLRDHUP;

// The pieces one sendmsg(2) takes at most; the rest go in the next one.
constexpr size_t kMaxPieces = 64;
// Pieces of at most this much in all are joined into one buffer.
constexpr size_t kJoinLimit = 2048;

error_code Errno() {
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    return net::error::would_block;
  }
  return {errno, boost::system::system_category()};
}

}  // namespace

Socket::Socket(EventLoop& loop, UniqueFd fd) : loop_(loop), fd_(std::move(fd)) {
  if (fd_ && !loop_.Watch(fd_.get(), *this, kEvents)) {
    fd_.reset();
  }
}

Socket::~Socket() = default;

size_t Socket::ReadSome(char* data, size_t room, error_code& ec) {
  ec.clear();
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), data, room, 0);
    if (n > 0) {
      // A short read took all there was: the next waits for the loop.
      readable_ = static_cast<size_t>(n) == room;
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      ec = net::error::eof;
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    ec = Errno();
    if (ec == net::error::would_block) {
      readable_ = false;
    }
    return 0;
  }
}

size_t Socket::WriteSome(std::span<const net::const_buffer> pieces,
                         error_code& ec) {
  ec.clear();
  iovec iov[kMaxPieces];
  size_t count = 0;
  size_t total = 0;
  for (const auto& p : pieces) {
    if (count == kMaxPieces) {
      break;
    }
    if (p.size() == 0) {
      continue;
    }
    iov[count].iov_base = const_cast<void*>(p.data());
    iov[count].iov_len = p.size();
    total += p.size();
    ++count;
  }
  if (total == 0) {
    return 0;
  }
  // A small answer in pieces goes out as one buffer: send(2) of one copy
  // costs the kernel less than sendmsg(2) gathering the pieces.
  char joined[kJoinLimit];
  if (count > 1 && total <= kJoinLimit) {
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
      std::memcpy(joined + at, iov[i].iov_base, iov[i].iov_len);
      at += iov[i].iov_len;
    }
    iov[0].iov_base = joined;
    iov[0].iov_len = total;
    count = 1;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  for (;;) {
    const ssize_t n = count == 1 ? ::send(fd_.get(), iov[0].iov_base,
                                          iov[0].iov_len, MSG_NOSIGNAL)
                                 : ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n >= 0) {
      writable_ = static_cast<size_t>(n) == total;
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) {
      continue;
    }
    ec = Errno();
    if (ec == net::error::would_block) {
      writable_ = false;
    }
    return 0;
  }
}

// Settle calls `fn` later in this turn, when the socket is closed (with
// operation_aborted) or `ready`; false when it has to wait.
bool Socket::Settle(Callback& fn, bool ready) {
  if (is_open() && !ready) {
    return false;
  }
  const error_code ec =
      is_open() ? error_code{} : error_code(net::error::operation_aborted);
  loop_.Defer([fn = std::move(fn), ec] { fn(ec); });
  return true;
}

void Socket::WhenReadable(Callback fn) {
  if (!Settle(fn, readable())) {
    onRead_ = std::move(fn);
  }
}

void Socket::WhenWritable(Callback fn) {
  if (Settle(fn, writable_)) {
    return;
  }
  if (!watchingOut_) {
    if (!loop_.Rewatch(fd_.get(), *this, kEvents | EPOLLOUT)) {
      const error_code ec(errno, boost::system::system_category());
      loop_.Defer([fn = std::move(fn), ec] { fn(ec); });
      return;
    }
    watchingOut_ = true;
  }
  onWrite_ = std::move(fn);
}

void Socket::Cancel() {
  for (Callback* waiting : {&onRead_, &onWrite_}) {
    if (*waiting) {
      loop_.Defer(
          [fn = std::move(*waiting)] { fn(net::error::operation_aborted); });
      *waiting = nullptr;
    }
  }
}

void Socket::NoDelay() {
  if (noDelay_ || !is_open()) {
    return;
  }
  noDelay_ = true;
  const int one = 1;
  (void)::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Socket::ShutdownSend(error_code& ec) {
  ec.clear();
  if (::shutdown(fd_.get(), SHUT_WR) != 0) {
    ec = Errno();
  }
}

void Socket::Close() {
  fd_.reset();
  Cancel();
}

void Socket::OnReady(uint32_t events) {
  if (!is_open()) {
    return;  // closed earlier in this turn
  }
  Callback read;
  Callback write;
  if ((events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) {
    // No later edge announces what is already there: reads go on until
    // they meet the end.
    ended_ = true;
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) {
    readable_ = true;
    read = std::move(onRead_);
    onRead_ = nullptr;
  }
  if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
    writable_ = true;
    write = std::move(onWrite_);
    onWrite_ = nullptr;
  }
  // Both callbacks live until the end, and with them whatever owns this
  // socket: neither may find it gone.
  if (read) {
    read({});
  }
  if (write) {
    write(is_open() ? error_code{} : net::error::operation_aborted);
  }
}

}  // namespace orvanta::http
