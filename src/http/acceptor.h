#ifndef ORVANTA_HTTP_ACCEPTOR_H_
#define ORVANTA_HTTP_ACCEPTOR_H_

// Taking connections from one listening socket on one loop.

#include <sys/socket.h>
#include <uv.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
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
// shed connections where they are), and what stops the server.
struct AcceptGroup {
  AcceptBackoff backoff;
  std::vector<LoopContext*> contexts;
  // The last accept, on whichever loop, came close to the descriptor
  // reserve (or the server started close to it): every loop then checks
  // the lowest free descriptor before it accepts, one loop at a time under
  // nearLimitLock, so that loops accepting at once do not each take one
  // from the reserve.
  std::atomic<bool> nearLimit{false};
  std::mutex nearLimitLock;
  // Stop is called once an accept fails for good; it stops every loop.
  std::function<void()> stop;
  SessionOptions session;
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
// opens (DescriptorReserve): near it the acceptor checks the lowest free
// descriptor before it accepts, and while that lies in the reserve it
// sheds one connection that holds no request (on the loop that lists most)
// and accepts again shortly; when no loop lists any, it pauses with the
// backoff's pauses and lines, as when descriptors run out.
class Acceptor {
 public:
  using AcceptFn = int (*)(int, sockaddr*, socklen_t*, int);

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
  void Failed(int err);
  void Pause(int err);
  // NearLimit is true when descriptor `fd` lies within twice the reserve
  // of the limit.
  bool NearLimit(int fd) const;
  void RetryAfter(std::chrono::milliseconds pause);
  size_t ShedEverywhere(size_t perLoop);
  bool ShedOne();
  void Started(UniqueFd fd, const sockaddr_storage& addr, socklen_t len);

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

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_ACCEPTOR_H_
