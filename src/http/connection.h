#ifndef ORVANTA_HTTP_CONNECTION_H_
#define ORVANTA_HTTP_CONNECTION_H_

// A connected stream socket on a libuv loop, with its one timer.

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "http/event_loop.h"
#include "util/unique_fd.h"

namespace orvanta::http {

// Connection is one connected, non-blocking stream socket (TCP in the
// service, one end of a local socket pair where a test drives a session)
// opened as a uv_tcp_t on `loop`, with one uv_timer_t. It turns libuv's
// callbacks into events for the class above it (bytes in, the peer's end,
// a queued write done, the timer) and is the
// exception barrier for all of them: what an event throws reaches OnFault,
// never libuv. It lives on the heap and deletes itself once Close has
// closed both handles; no event is delivered after Close. Its constructor
// touches no libuv handle (Open does), so a constructor above it that
// throws leaves nothing on the loop.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Open takes `fd` over and opens both handles. Returns a libuv error
  // code (negative) on failure, when the descriptor is closed and the
  // object must still be Closed by its owner (which deletes it at once
  // when no handle was opened).
  [[nodiscard]] int Open(UniqueFd fd);

  // Close closes both handles; the object is deleted after their close
  // callbacks. May be called more than once.
  void Close();
  bool closing() const { return closing_; }

  // Pin keeps the object alive past its close until Unpin, for work that
  // is to run later and refers to it (deferred work checks closing()).
  void Pin() { ++pins_; }
  void Unpin();

 protected:
  explicit Connection(EventLoop& loop);
  virtual ~Connection();

  EventLoop& loop() { return loop_; }

  // The events. OnRoom returns room for the next read (a zero length when
  // there is none: OnEnd then gets UV_ENOBUFS).
  virtual uv_buf_t OnRoom() = 0;
  virtual void OnBytes(size_t n) = 0;
  // OnEnd gets UV_EOF at the peer's end of the stream, else a read error;
  // reading has stopped.
  virtual void OnEnd(int status) = 0;
  // OnWritten follows a Write that returned kQueued.
  virtual void OnWritten(int status) = 0;
  virtual void OnTimer() = 0;
  // OnFault gets what an event threw: its text, and whether it was a
  // failed allocation. It must not throw.
  virtual void OnFault(const char* what, bool badAlloc) noexcept = 0;

  // StartReading and StopReading may be called again harmlessly. False
  // when libuv refuses.
  bool StartReading();
  void StopReading();
  bool reading() const { return reading_; }

  // Write writes `pieces` (which must stay valid until the write ends):
  // at once as far as the socket takes them (uv_try_write), the rest queued
  // (uv_write, then OnWritten). kDone when all went out at once, kQueued,
  // or a libuv error code: UV_EBUSY, with nothing written, while an
  // earlier write is still queued (one write at a time).
  static constexpr int kDone = 1;
  static constexpr int kQueued = 0;
  [[nodiscard]] int Write(std::span<const uv_buf_t> pieces);
  // writing is true while a write is queued, until just before its
  // OnWritten.
  bool writing() const { return writing_; }

  // Shutdown stops sending, at once: 0, or a libuv error code (UV_EBUSY
  // while a write is queued: shut after it is out).
  [[nodiscard]] int Shutdown();

  // Unread is the number of bytes received on the socket and not read yet.
  size_t Unread() const;

  // NoDelay turns off the delay of small writes (Nagle's algorithm), once.
  void NoDelay();

  // ArmTimer (re)starts the timer to fire once after `ms`; StopTimer stops
  // it.
  void ArmTimer(uint64_t ms);
  void StopTimer();

  // Guarded runs `fn` behind the exception barrier of the events: what it
  // throws goes to OnFault.
  template <class Fn>
  void Guarded(Fn&& fn) noexcept;

 private:
  static Connection& Of(uv_handle_t* h) {
    return *static_cast<Connection*>(h->data);
  }
  static void Closed(uv_handle_t* h);

  EventLoop& loop_;
  uv_tcp_t tcp_;
  uv_timer_t timer_;
  uv_write_t writeReq_;
  bool timerOpen_ = false;  // timer_ was initialised
  bool tcpOpen_ = false;    // tcp_ was initialised
  bool reading_ = false;
  bool writing_ = false;  // a uv_write is queued
  bool closing_ = false;
  bool noDelay_ = false;
  int open_ = 0;  // handles still to close
  int pins_ = 0;
  std::vector<uv_buf_t> rest_;
  // A joined answer's bytes that wait for the socket (the join itself is
  // the loop thread's, shared by its connections).
  std::string joinedRest_;
};

// ErrorText is the system's words for a libuv error code (which on this
// system is a negated errno), as the log and the handlers have always
// shown them: "Broken pipe", "Connection reset by peer".
std::string ErrorText(int code);

template <class Fn>
void Connection::Guarded(Fn&& fn) noexcept {
  try {
    fn();
  } catch (const std::bad_alloc& e) {
    OnFault(e.what(), true);
  } catch (const std::exception& e) {
    OnFault(e.what(), false);
  } catch (...) {
    OnFault("unknown exception", false);
  }
}

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_CONNECTION_H_
