#ifndef ORVANTA_HTTP_SOCKET_H_
#define ORVANTA_HTTP_SOCKET_H_

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "http/event_loop.h"
#include "util/unique_fd.h"

namespace orvanta::http {

using boost::system::error_code;

// Socket is a connected stream socket on an event loop, non-blocking: TCP
// in the service, one end of a local socket pair where a test drives a
// session without the network. It joins the loop's epoll set once, edge-
// triggered, and remembers whether its last read drained it or its last
// write filled it, so that a read or write is tried only when it may
// succeed and waiting for one costs no system call. It is watched for
// writing only once a write has found it full. It does not move: it is the
// watcher the loop calls.
class Socket final : public Watcher {
 public:
  using Callback = std::function<void(error_code)>;

  // Socket takes `fd`, a non-blocking descriptor, over; should the loop
  // refuse to watch it, it holds none and is_open is false.
  Socket(EventLoop& loop, UniqueFd fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool is_open() const { return fd_.get() >= 0; }
  int native_handle() const { return fd_.get(); }
  EventLoop& loop() { return loop_; }

  // readable is false after a read found nothing more to read, until the
  // loop says more has come.
  bool readable() const { return readable_ || ended_; }

  // ReadSome reads at most `room` bytes into `data`: the number read; on
  // failure 0 and `ec` (eof at the end of the stream, would_block when
  // nothing is there yet).
  size_t ReadSome(char* data, size_t room, error_code& ec);
  // WriteSome writes from `pieces` what the socket takes, at once: the
  // number of bytes written; on failure 0 and `ec` (would_block when the
  // socket takes nothing now).
  size_t WriteSome(std::span<const boost::asio::const_buffer> pieces,
                   error_code& ec);

  // WhenReadable calls `fn` once a read may find bytes (or the end, or an
  // error); WhenWritable once a write may go out. Each holds one callback
  // at a time; Cancel and Close call a waiting one with operation_aborted.
  // The callbacks run on the loop's thread, never within the call that
  // arms them.
  void WhenReadable(Callback fn);
  void WhenWritable(Callback fn);
  void Cancel();

  // NoDelay turns off the delay of small writes (Nagle's algorithm),
  // once: for a connection that writes again before the peer's ACK, as
  // kept-alive and pipelined ones do.
  void NoDelay();

  // ShutdownSend stops sending: the peer reads the end of the stream.
  void ShutdownSend(error_code& ec);
  // Close closes the descriptor, which ends its watch, and cancels.
  void Close();

  void OnReady(uint32_t events) override;

 private:
  bool Settle(Callback& fn, bool ready);

  EventLoop& loop_;
  UniqueFd fd_;
  bool readable_ = false;  // the watch reports bytes already there
  bool ended_ = false;     // the peer's end (or an error) has been seen
  bool writable_ = true;
  bool watchingOut_ = false;  // EPOLLOUT is in the watch
  bool noDelay_ = false;
  Callback onRead_;
  Callback onWrite_;
};

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_SOCKET_H_
