#include "util/log.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

namespace orvanta {

namespace {

// The most a gathered write carries: what a pipe writes in one piece.
constexpr size_t kPiece = PIPE_BUF;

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

// Gathered is the open batch of a thread.
struct Gathered {
  std::function<void()> onFirstLine;
  std::string lines;
};

thread_local Gathered* gathered = nullptr;

// Emit writes one formatted line, or adds it to the thread's batch.
void Emit(const char* line, size_t size, bool batched) {
  Gathered* g = batched ? gathered : nullptr;
  if (g == nullptr) {
    WriteAll(line, size);
    return;
  }
  if (g->lines.size() + size > kPiece) {
    FlushLog();
    if (size > kPiece) {
      WriteAll(line, size);
      return;
    }
  }
  const bool first = g->lines.empty();
  g->lines.append(line, size);
  if (first) {
    g->onFirstLine();
  }
}

void Format(std::string_view message, bool batched) {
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
  Emit(line, size, batched);
}

}  // namespace

void Log(std::string_view message) { Format(message, true); }

void Fatal(std::string_view message) {
  FlushLog();
  Format(message, false);
  std::_Exit(1);
}

LogBatch::LogBatch(std::function<void()> onFirstLine) {
  auto* g = new Gathered{std::move(onFirstLine), {}};
  g->lines.reserve(kPiece);
  gathered = g;
}

LogBatch::~LogBatch() {
  FlushLog();
  delete gathered;
  gathered = nullptr;
}

void FlushLog() {
  Gathered* g = gathered;
  if (g == nullptr || g->lines.empty()) {
    return;
  }
  WriteAll(g->lines.data(), g->lines.size());
  g->lines.clear();
}

}  // namespace orvanta
