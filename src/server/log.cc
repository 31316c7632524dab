#include "server/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace orvanta::server {

namespace {

// WriteAll writes the whole buffer to fd 2, resuming after a partial write.
void WriteAll(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void Log(std::string_view message) {
  // The prefix changes once a second: format it then, once per thread.
  thread_local std::time_t prefixAt = -1;
  thread_local char prefix[32];
  thread_local size_t n = 0;
  const std::time_t now = std::time(nullptr);
  if (now != prefixAt) {
    std::tm local{};
    localtime_r(&now, &local);
    n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    prefixAt = now;
  }
  // Small lines are built on the stack; long ones in one heap buffer.
  char stack[512];
  const size_t total = n + message.size() + 1;
  std::string heap;
  char* line = stack;
  if (total > sizeof stack) {
    heap.resize(total);
    line = heap.data();
  }
  std::memcpy(line, prefix, n);
  std::memcpy(line + n, message.data(), message.size());
  size_t size = n + message.size();
  if (message.empty() || message.back() != '\n') {
    line[size++] = '\n';
  }
  WriteAll(line, size);
}

void Fatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

}  // namespace orvanta::server
