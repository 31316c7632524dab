#include "http/acceptor.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "http/session.h"
#include "http/shed_list.h"
#include "metrics/metrics.h"
#include "util/log.h"
#include "util/peer.h"

namespace orvanta::http {

namespace {

// Connections holding no request each loop closes when an accept finds no
// descriptor.
constexpr size_t kShedBatch = 16;

// Transient is true for accept failures that a later accept may not meet:
// out of descriptors or memory, or a connection that died in the backlog.
bool Transient(int err) {
  return err != EBADF && err != EINVAL && err != ENOTSOCK && err != EOPNOTSUPP;
}

std::string SystemText(int err) { return std::system_category().message(err); }

}  // namespace

size_t FileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return 0;
  }
  return static_cast<size_t>(limit.rlim_cur);
}

Acceptor::Acceptor(LoopContext& home, std::vector<LoopContext*> targets,
                   AcceptGroup& group, UniqueFd socket,
                   const RequestHandler& handler, std::string name,
                   AcceptFn accept)
    : home_(home),
      targets_(std::move(targets)),
      group_(group),
      socket_(std::move(socket)),
      handler_(handler),
      name_(std::move(name)),
      accept_(accept),
      fileLimit_(FileLimit()) {}

Acceptor::~Acceptor() = default;

Result<void> Acceptor::Start() {
  const int flags = ::fcntl(socket_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(Error{SystemText(errno)});
  }
  if (const int rc = uv_poll_init(home_.loop().uv(), &poll_, socket_.get());
      rc < 0) {
    return std::unexpected(Error{uv_strerror(rc)});
  }
  poll_.data = this;
  polling_ = true;
  // A server started with few descriptors to spare is near the reserve
  // from its first accept.
  if (fileLimit_ > 0 && NearLimit(LowestFreeDescriptor())) {
    group_.nearLimit.store(true, std::memory_order_relaxed);
  }
  uv_poll_start(&poll_, UV_READABLE, OnReadable);
  return {};
}

// OnReadable follows the listening socket's readiness. What an accept
// throws (a failed allocation for the peer's name or the session) ends
// only the connection it was taking, closed as the exception leaves.
void Acceptor::OnReadable(uv_poll_t* p, int, int) {
  auto& self = *static_cast<Acceptor*>(p->data);
  if (!self.waiting_ && !self.closed_) {
    Barrier("accept", [&] { self.Accept(); });
  }
}

bool Acceptor::NearLimit(int fd) const {
  return fileLimit_ > 0 && fd >= 0 &&
         static_cast<size_t>(fd) + 2 * DescriptorReserve(fileLimit_) >=
             fileLimit_;
}

void Acceptor::Close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  if (polling_) {
    uv_close(reinterpret_cast<uv_handle_t*>(&poll_), nullptr);
  }
}

// ShedEverywhere sheds connections holding no request on every loop
// (descriptors are the process's, whichever loop holds them) and returns
// on how many loops one may go now: connections silent for less than
// their grace are not counted, so that while only those exist the accept
// pauses with the backoff rather than retrying at once.
size_t Acceptor::ShedEverywhere(size_t perLoop) {
  const auto now = ShedList::Clock::now();
  size_t found = 0;
  for (LoopContext* c : group_.contexts) {
    if (c->shed().Sheddable(now)) {
      ++found;
      c->loop().Post([c, perLoop] { c->shed().Shed(perLoop); });
    }
  }
  return found;
}

// ShedOne sheds one connection holding no request on the loop that lists
// most of those where one may go now; false when no loop has one.
bool Acceptor::ShedOne() {
  const auto now = ShedList::Clock::now();
  LoopContext* most = nullptr;
  size_t listed = 0;
  for (LoopContext* c : group_.contexts) {
    if (const size_t n = c->shed().size();
        n > listed && c->shed().Sheddable(now)) {
      listed = n;
      most = c;
    }
  }
  if (most == nullptr) {
    return false;
  }
  most->loop().Post([most] { most->shed().Shed(1); });
  return true;
}

// RetryAfter accepts again after a pause. Meanwhile the listening socket is
// not watched, so that what waits in the backlog does not wake the loop on
// every turn.
void Acceptor::RetryAfter(std::chrono::milliseconds pause) {
  waiting_ = true;
  uv_poll_stop(&poll_);
  home_.loop().After(pause, [this] {
    waiting_ = false;
    if (closed_) {
      return;
    }
    uv_poll_start(&poll_, UV_READABLE, OnReadable);
    Accept();
  });
}

// Accept takes one connection from the backlog. The poll is level-
// triggered, so the loop's next turn reports the socket again while more
// wait, and no accept is spent to learn the backlog is empty. The peer's
// address comes back from accept itself.
void Acceptor::Accept() {
  // Near the descriptor limit, no accept is made into the reserve kept for
  // file opens: what holds no request gives way first, and until then
  // accepting pauses (silently while something is being shed).
  std::unique_lock<std::mutex> serial;
  if (group_.nearLimit.load(std::memory_order_relaxed)) {
    serial = std::unique_lock(group_.nearLimitLock);
    if (InDescriptorReserve(LowestFreeDescriptor(), fileLimit_)) {
      serial.unlock();
      if (ShedOne()) {
        RetryAfter(AcceptBackoff::kFirst);
      } else {
        Pause(EMFILE);
      }
      return;
    }
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int fd = accept_(socket_.get(), reinterpret_cast<sockaddr*>(&addr),
                         &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  const int err = errno;
  if (fd >= 0) {
    // Descriptors are allocated lowest first: one within twice the reserve
    // of the limit means every loop checks the lowest free one before each
    // accept from now on (two system calls, only near the limit).
    group_.nearLimit.store(NearLimit(fd), std::memory_order_relaxed);
  }
  if (serial.owns_lock()) {
    serial.unlock();
  }
  if (fd < 0) {
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR &&
        err != ECONNABORTED) {
      Failed(err);
    }
    return;
  }
  if (retrying_) {
    retrying_ = false;
    group_.backoff.Succeeded();
  }
  // A file open may have taken the one checked meanwhile: the connection
  // is served all the same, and something that holds no request gives way.
  if (fileLimit_ > 0 && InDescriptorReserve(fd, fileLimit_)) {
    (void)ShedOne();
  }
  Started(UniqueFd(fd), addr, len);
}

void Acceptor::Failed(int err) {
  metrics::CountAcceptError();
  if (!Transient(err)) {
    failure_ = Error{"accept tcp " + name_ + ": " + SystemText(err)};
    if (group_.stop) {
      group_.stop();
    }
    return;
  }
  if ((err == EMFILE || err == ENFILE) && ShedEverywhere(kShedBatch) > 0) {
    // Connections are closing: accept again once they have.
    RetryAfter(AcceptBackoff::kFirst);
    return;
  }
  Pause(err);
}

// Pause backs off while the condition lasts, so the log gets a few lines
// a second at most.
void Acceptor::Pause(int err) {
  const auto now = AcceptBackoff::Clock::now();
  const auto [until, pause] = group_.backoff.Failed(now);
  if (pause.count() != 0) {
    Log("http: Accept error: " + SystemText(err) + "; retrying in " +
        std::to_string(pause.count()) + "ms");
  }
  retrying_ = true;
  RetryAfter(std::chrono::ceil<std::chrono::milliseconds>(until - now));
}

void Acceptor::Started(UniqueFd fd, const sockaddr_storage& addr,
                       socklen_t len) {
  LoopContext& target = *targets_[next_];
  next_ = (next_ + 1) % targets_.size();
  std::string peer = FormatPeer(reinterpret_cast<const sockaddr*>(&addr), len);
  if (&target == &home_) {
    // Accepted on the loop it belongs to: start at once.
    (void)StartSession(target, std::move(fd), std::move(peer), handler_,
                       group_.session);
    return;
  }
  // The descriptor goes with the work: closed with it when the target
  // loop drops it unrun (it is stopping) or the post cannot be made.
  auto handed = std::make_shared<UniqueFd>(std::move(fd));
  target.loop().Post([&target, &handler = handler_, &opts = group_.session,
                      peer = std::move(peer), handed]() mutable {
    (void)StartSession(target, std::move(*handed), std::move(peer), handler,
                       opts);
  });
}

}  // namespace orvanta::http
