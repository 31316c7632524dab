#ifndef ORVANTA_UTIL_UNIQUE_FD_H_
#define ORVANTA_UTIL_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

namespace orvanta {

// UniqueFd owns one file descriptor and closes it when dropped; -1 holds
// none. It is the one owner of every descriptor the code opens.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // release gives up ownership and returns the descriptor.
  int release() { return std::exchange(fd_, -1); }

  // reset closes the held descriptor, if any, and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace orvanta

#endif  // ORVANTA_UTIL_UNIQUE_FD_H_
