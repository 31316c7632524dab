/*
 * Half-closes a socket, then reads and discards input until a read fails, the byte limit is passed
 * or the deadline expires. Start sets the deadline and calls Wait; each readiness event runs
 * Drain, which empties the socket and waits again. Linger keeps no pointer to the object, so the
 * shared pointer captured by the pending readiness callback is what keeps it alive between events.
 */
#include "http/linger.h"

#include <boost/asio/error.hpp>
#include <memory>

namespace orvanta::http {

namespace {

class Lingering : public std::enable_shared_from_this<Lingering>,
                  public Expiring {
 public:
  Lingering(EventLoop& loop, std::unique_ptr<Socket> socket, size_t maxBytes)
      : loop_(loop), socket_(std::move(socket)), maxBytes_(maxBytes) {
    loop_.Add(*this);
  }
  ~Lingering() override { loop_.Remove(*this); }

  void Start(std::chrono::milliseconds timeout) {
    error_code ec;
    socket_->ShutdownSend(ec);
    if (ec) {
      Close();
      return;
    }
    deadline = loop_.now() + timeout;
    Wait();
  }

  void Expire() override { Close(); }

 private:
  void Wait() {
    socket_->WhenReadable([self = shared_from_this()](error_code ec) {
      if (ec || !self->socket_->is_open()) {
        self->Close();
        return;
      }
      self->Drain();
    });
  }

  // Drain reads what is there into the loop's scratch buffer and drops it.
  void Drain() {
    const auto scratch = loop_.scratch();
    for (;;) {
      error_code ec;
      const size_t n = socket_->ReadSome(scratch.data(), scratch.size(), ec);
      drained_ += n;
      if (ec == boost::asio::error::would_block) {
        Wait();
        return;
      }
      // Exactly maxBytes_ is still allowed: with a limit of 100, a total of 100 reads on and 101
      // closes.
      if (ec || drained_ > maxBytes_) {
        Close();
        return;
      }
    }
  }

  void Close() {
    // With no deadline left, a closed object that a callback still holds does not expire again.
    deadline = Clock::time_point::max();
    socket_->Close();
  }

  EventLoop& loop_;
  std::unique_ptr<Socket> socket_;
  size_t maxBytes_;
  size_t drained_ = 0;
};

}  // namespace

void Linger(EventLoop& loop, std::unique_ptr<Socket> socket,
            std::chrono::milliseconds timeout, size_t maxBytes) {
  std::make_shared<Lingering>(loop, std::move(socket), maxBytes)
      ->Start(timeout);
}

}  // namespace orvanta::http
