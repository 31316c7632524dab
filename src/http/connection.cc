#include "http/connection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace orvanta::http {

namespace {

uv_handle_t* H(void* h) { return static_cast<uv_handle_t*>(h); }

// A small answer in pieces is joined here to go out as one buffer; one per
// loop thread, used within one Write.
constexpr size_t kJoinBytes = 2048;
thread_local char joined[kJoinBytes];

}  // namespace

#if defined(__SANITIZE_THREAD__)
// libuv closes a stream's descriptor with the raw close system call, which
// ThreadSanitizer does not see: it would take the number, reused by
// another loop's accept or a file open, for the same descriptor used
// without synchronisation. Its system call hook tells it of the close,
// just before; what libuv itself does with descriptors is left out of its
// view (./test's suppressions: called_from_lib).
extern "C" void __sanitizer_syscall_pre_impl_close(long fd);
#endif

std::string ErrorText(int code) {
  return std::system_category().message(-code);
}

Connection::Connection(EventLoop& loop) : loop_(loop) {}

Connection::~Connection() = default;

int Connection::Open(UniqueFd fd) {
  if (const int rc = uv_timer_init(loop_.uv(), &timer_); rc < 0) {
    return rc;
  }
  timer_.data = this;
  timerOpen_ = true;
  ++open_;
  if (const int rc = uv_tcp_init(loop_.uv(), &tcp_); rc < 0) {
    return rc;
  }
  tcp_.data = this;
  tcpOpen_ = true;
  ++open_;
  const int rc = uv_tcp_open(&tcp_, fd.get());
  if (rc == 0) {
    (void)fd.release();
  }
  return rc;
}

bool Connection::StartReading() {
  if (reading_ || closing_) {
    return !closing_;
  }
  const int rc = uv_read_start(
      reinterpret_cast<uv_stream_t*>(&tcp_),
      [](uv_handle_t* h, size_t, uv_buf_t* buf) {
        Connection& c = Of(h);
        *buf = uv_buf_init(nullptr, 0);
        if (!c.closing_) {
          c.Guarded([&] { *buf = c.OnRoom(); });
        }
      },
      [](uv_stream_t* s, ssize_t n, const uv_buf_t*) {
        Connection& c = Of(H(s));
        if (c.closing_ || n == 0) {
          return;  // closed meanwhile, or nothing there after all
        }
        if (n < 0) {
          // libuv stops reading at the end; an error ends reading too.
          c.StopReading();
          c.Guarded([&] { c.OnEnd(static_cast<int>(n)); });
          return;
        }
        c.Guarded([&] { c.OnBytes(static_cast<size_t>(n)); });
      });
  reading_ = rc == 0;
  return reading_;
}

void Connection::StopReading() {
  if (reading_) {
    uv_read_stop(reinterpret_cast<uv_stream_t*>(&tcp_));
    reading_ = false;
  }
}

int Connection::Write(std::span<const uv_buf_t> pieces) {
  if (writing_) {
    return UV_EBUSY;  // libuv would queue the same request twice
  }
  auto* stream = reinterpret_cast<uv_stream_t*>(&tcp_);
  size_t total = 0;
  for (const uv_buf_t& p : pieces) {
    total += p.len;
  }
  // A small answer in pieces goes out as one buffer: a write of one copy
  // costs the kernel less than gathering the pieces.
  uv_buf_t one;
  const bool join = pieces.size() > 1 && total <= kJoinBytes;
  if (join) {
    size_t at = 0;
    for (const uv_buf_t& p : pieces) {
      std::memcpy(joined + at, p.base, p.len);
      at += p.len;
    }
    one = uv_buf_init(joined, static_cast<unsigned>(total));
    pieces = {&one, 1};
  }
  int rc =
      uv_try_write(stream, pieces.data(), static_cast<unsigned>(pieces.size()));
  if (rc == UV_EAGAIN) {
    rc = 0;
  } else if (rc < 0) {
    return rc;
  }
  size_t sent = static_cast<size_t>(rc);
  if (sent == total) {
    return kDone;
  }
  // What the socket did not take waits for it.
  rest_.clear();
  for (const uv_buf_t& p : pieces) {
    if (sent >= p.len) {
      sent -= p.len;
      continue;
    }
    rest_.push_back(
        uv_buf_init(p.base + sent, static_cast<unsigned>(p.len - sent)));
    sent = 0;
  }
  if (join) {
    // The join is shared: what waits moves into the connection's own.
    joinedRest_.assign(rest_[0].base, rest_[0].len);
    rest_[0] = uv_buf_init(joinedRest_.data(), rest_[0].len);
  }
  writeReq_.data = this;
  rc = uv_write(&writeReq_, stream, rest_.data(),
                static_cast<unsigned>(rest_.size()),
                [](uv_write_t* req, int status) {
                  Connection& c = *static_cast<Connection*>(req->data);
                  c.writing_ = false;
                  if (!c.closing_) {
                    c.Guarded([&] { c.OnWritten(status); });
                  }
                });
  if (rc < 0) {
    return rc;
  }
  writing_ = true;
  return kQueued;
}

int Connection::Shutdown() {
  if (writing_) {
    return UV_EBUSY;
  }
  // Nothing waits to be written: the write side is shut here rather than
  // through libuv's uv_shutdown, which waits a turn for the socket's write
  // readiness to do the same.
  uv_os_fd_t fd = -1;
  if (const int rc = uv_fileno(H(&tcp_), &fd); rc != 0) {
    return rc;
  }
  return ::shutdown(fd, SHUT_WR) == 0 ? 0 : -errno;
}

size_t Connection::Unread() const {
  uv_os_fd_t fd = -1;
  int n = 0;
  if (!tcpOpen_ || closing_ ||
      uv_fileno(reinterpret_cast<const uv_handle_t*>(&tcp_), &fd) != 0 ||
      ::ioctl(fd, FIONREAD, &n) != 0 || n < 0) {
    return 0;
  }
  return static_cast<size_t>(n);
}

void Connection::NoDelay() {
  if (!noDelay_) {
    noDelay_ = true;
    (void)uv_tcp_nodelay(&tcp_, 1);  // fails harmlessly on a local socket
  }
}

void Connection::ArmTimer(uint64_t ms) {
  uv_timer_start(
      &timer_,
      [](uv_timer_t* t) {
        Connection& c = Of(H(t));
        if (!c.closing_) {
          c.Guarded([&] { c.OnTimer(); });
        }
      },
      ms, 0);
}

void Connection::StopTimer() { uv_timer_stop(&timer_); }

void Connection::Close() {
  if (closing_) {
    return;
  }
  closing_ = true;
  reading_ = false;
  // Pending write and shutdown requests end with UV_ECANCELED before the
  // close callbacks; their callbacks see closing_ and do nothing.
  if (tcpOpen_) {
#if defined(__SANITIZE_THREAD__)
    if (uv_os_fd_t fd = -1; uv_fileno(H(&tcp_), &fd) == 0) {
      __sanitizer_syscall_pre_impl_close(fd);
    }
#endif
    // A stream's descriptor is closed here, its handle's memory later.
    uv_close(H(&tcp_), Closed);
  }
  if (timerOpen_) {
    uv_close(H(&timer_), Closed);
  }
  if (open_ == 0 && pins_ == 0) {
    delete this;  // no handle was opened: nothing will call back
  }
}

void Connection::Closed(uv_handle_t* h) {
  Connection& c = Of(h);
  if (--c.open_ == 0 && c.pins_ == 0) {
    delete &c;
  }
}

void Connection::Unpin() {
  if (--pins_ == 0 && open_ == 0) {
    delete this;
  }
}

}  // namespace orvanta::http
