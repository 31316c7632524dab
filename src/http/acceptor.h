#ifndef ORVANTA_HTTP_ACCEPTOR_H_
#define ORVANTA_HTTP_ACCEPTOR_H_

// Taking connections from one listening socket on one loop.

#include <sys/socket.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/accept_backoff.h"
#include "http/http.h"
#include "http/loop_context.h"
#include "http/session_options.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace orvanta::http {

// AcceptGroup is what the acceptors of one server share: the backoff
// (descriptors and memory are the process's), every loop's context (to
// shed connections where they are), the count of descriptors held, and
// what stops the server.
struct AcceptGroup {
  AcceptBackoff backoff;
  std::vector<LoopContext*> contexts;
  // The descriptors held for connections: every loop's (LoopContext::
  // CountIn), and one for each accept under way until its connection has
  // joined its loop or is closed. With `base`, what the server held before
  // its first accept, it is what accepting may not take past the limit
  // less the reserve kept for file opens: every loop's accept takes one
  // of the count before it accepts, so loops accepting at once cannot take
  // the reserve between them, and no system call is spent on it.
  std::atomic<size_t> held{0};
  std::optional<size_t> base;  // set by the first acceptor's Start
  // Stop is called once an accept fails for good; it stops every loop.
  std::function<void()> stop;
  SessionOptions session;
};

// DescriptorHold is one descriptor of an AcceptGroup's count, held from
// before an accept until the connection has joined its loop (which then
// counts it) or is closed.
class DescriptorHold {
 public:
  DescriptorHold() = default;
  // Takes one of `held`; count() is the count with it.
  explicit DescriptorHold(std::atomic<size_t>& held)
      : held_(&held),
        count_(held.fetch_add(1, std::memory_order_relaxed) + 1) {}
  DescriptorHold(DescriptorHold&& o) noexcept
      : held_(std::exchange(o.held_, nullptr)), count_(o.count_) {}
  DescriptorHold& operator=(DescriptorHold&& o) noexcept {
    Release();
    held_ = std::exchange(o.held_, nullptr);
    count_ = o.count_;
    return *this;
  }
  ~DescriptorHold() { Release(); }

  size_t count() const { return count_; }
  void Release() {
    if (held_ != nullptr) {
      held_->fetch_sub(1, std::memory_order_relaxed);
      held_ = nullptr;
    }
  }

 private:
  std::atomic<size_t>* held_ = nullptr;
  size_t count_ = 0;
};

// Acceptor takes connections on one listening socket, watched by a
// uv_poll_t on its home loop, with its own accept4 (libuv's listen path
// would accept and drop what waits when descriptors run out, where this
// one sheds connections that hold no request and backs off). Each
// connection goes to the next of `targets` in turn, where its session
// stays; with one socket per loop the only target is the home loop.
//
// Transient failures (out of descriptors or memory, a connection that died
// in the backlog) are retried after the group's backoff, each pause logged
// as "http: Accept error: <text>; retrying in <n>ms"; out of descriptors,
// the connections of every loop that hold no request are shed first. A
// closed, invalid or unsupported listening socket is final: failure() is
// set and the group stopped. A reserve of descriptors is kept for file
// opens (DescriptorReserve), held by the group's count: an accept that
// would reach into it is not made. Instead one connection that holds no
// request and may go now is shed (on the loop that lists most), or else
// one request that sends slower than the reclaimers' pressure floor is
// closed (Reclaimer::CutSlow), and the accept is tried again shortly; when
// neither exists, it pauses with the backoff's pauses and lines, each for
// at most kFullRecheck (a connection's close frees a place unannounced).
class Acceptor {
 public:
  using AcceptFn = int (*)(int, sockaddr*, socklen_t*, int);
  static constexpr std::chrono::milliseconds kFullRecheck{25};

  Acceptor(LoopContext& home, std::vector<LoopContext*> targets,
           AcceptGroup& group, UniqueFd socket, const RequestHandler& handler,
           std::string name, AcceptFn accept = ::accept4);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Start makes the socket non-blocking and watches it. Fails with the
  // system's words.
  [[nodiscard]] Result<void> Start();
  // Close stops watching; the loop finishes closing the handle, so the
  // acceptor must outlive the loop's next turn (or the loop).
  void Close();

  const std::optional<Error>& failure() const { return failure_; }

  // SetFileLimit replaces the descriptor limit read at construction (0:
  // none), below which the reserve is kept.
  void SetFileLimit(size_t limit) { fileLimit_ = limit; }

 private:
  static void OnReadable(uv_poll_t* p, int status, int events);
  void Accept();
  void Full();
  void Failed(int err);
  void Pause(int err, std::chrono::milliseconds most = AcceptBackoff::kLast);
  void RetryAfter(std::chrono::milliseconds pause);
  size_t ShedEverywhere(size_t perLoop);
  bool ShedOne();
  size_t CutSlowEverywhere(size_t perLoop);
  bool CutSlowOne();
  void Started(UniqueFd fd, const sockaddr_storage& addr, socklen_t len,
               DescriptorHold hold);

  LoopContext& home_;
  std::vector<LoopContext*> targets_;
  AcceptGroup& group_;
  UniqueFd socket_;
  const RequestHandler& handler_;
  std::string name_;
  AcceptFn accept_;
  uv_poll_t poll_;
  bool polling_ = false;
  bool closed_ = false;
  bool waiting_ = false;   // a retry is due
  bool retrying_ = false;  // the last accept failed
  size_t fileLimit_;
  size_t next_ = 0;
  std::optional<Error> failure_;
};

// FileLimit is the soft limit of open descriptors, 0 when unlimited.
size_t FileLimit();

// OpenDescriptors is how many descriptors the process holds now (read from
// /proc/self/fd, else the lowest free one).
size_t OpenDescriptors();

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_ACCEPTOR_H_
