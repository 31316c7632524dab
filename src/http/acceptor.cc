#include "http/acceptor.h"

#include <dirent.h>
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

size_t OpenDescriptors() {
  // Each entry of /proc/self/fd but the directory's own descriptor.
  if (DIR* dir = ::opendir("/proc/self/fd"); dir != nullptr) {
    size_t n = 0;
    while (const dirent* e = ::readdir(dir)) {
      n += e->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    return n > 0 ? n - 1 : 0;
  }
  const int lowest = LowestFreeDescriptor();
  return lowest > 0 ? static_cast<size_t>(lowest) : 0;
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
      fileLimit_(FileLimit()) {
  home_.CountIn(group_.held);
  for (LoopContext* t : targets_) {
    t->CountIn(group_.held);
  }
}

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
  if (!group_.base) {
    group_.base = OpenDescriptors();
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

// CutSlowEverywhere closes, on every loop that has some, up to `perLoop`
// requests that send slower than the pressure floor, and returns on how
// many loops there were some (at each loop's last look).
size_t Acceptor::CutSlowEverywhere(size_t perLoop) {
  size_t found = 0;
  for (LoopContext* c : group_.contexts) {
    if (c->reclaimer().slow() > 0) {
      ++found;
      c->loop().Post(
          [c, perLoop] { (void)c->reclaimer().CutSlow(perLoop, c->now()); });
    }
  }
  return found;
}

// CutSlowOne closes the slowest such request on the other loop that has
// most (the home loop's are judged afresh by Full); false when none has
// any.
bool Acceptor::CutSlowOne() {
  LoopContext* most = nullptr;
  size_t slow = 0;
  for (LoopContext* c : group_.contexts) {
    if (const size_t n = c->reclaimer().slow(); n > slow && c != &home_) {
      slow = n;
      most = c;
    }
  }
  if (most == nullptr) {
    return false;
  }
  most->loop().Post(
      [most] { (void)most->reclaimer().CutSlow(1, most->now()); });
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
  // One descriptor of the group's count is taken before the accept: where
  // it would reach into the reserve kept for file opens, no accept is
  // made, and something gives way first.
  DescriptorHold hold;
  if (fileLimit_ > 0) {
    hold = DescriptorHold(group_.held);
    if (group_.base.value_or(0) + hold.count() + DescriptorReserve(fileLimit_) >
        fileLimit_) {
      hold.Release();
      Full();
      return;
    }
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int fd = accept_(socket_.get(), reinterpret_cast<sockaddr*>(&addr),
                         &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  const int err = errno;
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
  // Descriptors the count does not know of (files being sent) may have
  // put this one in the reserve: the connection is served all the same,
  // and something that holds no request gives way.
  if (fileLimit_ > 0 && InDescriptorReserve(fd, fileLimit_)) {
    (void)ShedOne();
  }
  Started(UniqueFd(fd), addr, len, std::move(hold));
}

// Full follows an accept that would have reached into the reserve. The
// home loop's requests are judged afresh (this is its thread); another
// loop's, by what it found at its last look.
void Acceptor::Full() {
  if (ShedOne() || home_.reclaimer().CutSlow(1, home_.now()) > 0 ||
      CutSlowOne()) {
    RetryAfter(AcceptBackoff::kFirst);
    return;
  }
  Pause(EMFILE, kFullRecheck);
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
  if ((err == EMFILE || err == ENFILE) &&
      (ShedEverywhere(kShedBatch) > 0 || CutSlowEverywhere(kShedBatch) > 0)) {
    // Connections are closing: accept again once they have.
    RetryAfter(AcceptBackoff::kFirst);
    return;
  }
  Pause(err);
}

// Pause backs off while the condition lasts, so the log gets a few lines
// a second at most; the accept is tried again after at most `most` (a
// try within the backoff's pause logs nothing and doubles nothing).
void Acceptor::Pause(int err, std::chrono::milliseconds most) {
  const auto now = AcceptBackoff::Clock::now();
  const auto [until, pause] = group_.backoff.Failed(now);
  if (pause.count() != 0) {
    Log("http: Accept error: " + SystemText(err) + "; retrying in " +
        std::to_string(pause.count()) + "ms");
  }
  retrying_ = true;
  RetryAfter(std::min(
      most, std::chrono::ceil<std::chrono::milliseconds>(until - now)));
}

void Acceptor::Started(UniqueFd fd, const sockaddr_storage& addr, socklen_t len,
                       DescriptorHold hold) {
  LoopContext& target = *targets_[next_];
  next_ = (next_ + 1) % targets_.size();
  std::string peer = FormatPeer(reinterpret_cast<const sockaddr*>(&addr), len);
  if (&target == &home_) {
    // Accepted on the loop it belongs to: start at once.
    (void)StartSession(target, std::move(fd), std::move(peer), handler_,
                       group_.session);
    return;
  }
  // The descriptor and its place in the count go with the work: closed
  // and given back with it when the target loop drops it unrun (it is
  // stopping) or the post cannot be made.
  struct Handed {
    UniqueFd fd;
    DescriptorHold hold;
  };
  auto handed =
      std::make_shared<Handed>(Handed{std::move(fd), std::move(hold)});
  target.loop().Post([&target, &handler = handler_, &opts = group_.session,
                      peer = std::move(peer), handed]() mutable {
    (void)StartSession(target, std::move(handed->fd), std::move(peer), handler,
                       opts);
    handed->hold.Release();  // the session counts itself now
  });
}

}  // namespace orvanta::http
