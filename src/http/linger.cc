#include "http/linger.h"

#include <boost/asio/buffer.hpp>
#include <memory>

namespace orvanta::http {

namespace {

using boost::system::error_code;

class Lingering : public std::enable_shared_from_this<Lingering>,
                  public Expiring {
 public:
  Lingering(EventLoop& loop, Socket socket, size_t maxBytes)
      : loop_(loop), socket_(std::move(socket)), maxBytes_(maxBytes) {
    loop_.Add(*this);
  }
  ~Lingering() override { loop_.Remove(*this); }

  void Start(std::chrono::milliseconds timeout) {
    error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    if (!ec) {
      socket_.non_blocking(true, ec);
    }
    if (ec) {
      Close();
      return;
    }
    deadline = Clock::now() + timeout;
    Wait();
  }

  void Expire() override { Close(); }

 private:
  void Wait() {
    socket_.async_wait(Socket::wait_read,
                       [self = shared_from_this()](error_code ec) {
                         if (ec || !self->socket_.is_open()) {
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
      const size_t n = socket_.read_some(
          boost::asio::buffer(scratch.data(), scratch.size()), ec);
      drained_ += n;
      if (ec == boost::asio::error::would_block) {
        Wait();
        return;
      }
      if (ec || drained_ > maxBytes_) {
        Close();
        return;
      }
    }
  }

  void Close() {
    deadline = Clock::time_point::max();
    error_code ec;
    socket_.close(ec);
  }

  EventLoop& loop_;
  Socket socket_;
  size_t maxBytes_;
  size_t drained_ = 0;
};

}  // namespace

void Linger(EventLoop& loop, Socket socket, std::chrono::milliseconds timeout,
            size_t maxBytes) {
  std::make_shared<Lingering>(loop, std::move(socket), maxBytes)
      ->Start(timeout);
}

}  // namespace orvanta::http
