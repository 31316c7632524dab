#ifndef ORVANTA_UTIL_LOG_H_
#define ORVANTA_UTIL_LOG_H_

#include <functional>
#include <string_view>

namespace orvanta {

// Log writes one line to standard error: the local date and time as
// "2006/01/02 15:04:05 ", the message, and a line break unless the message
// ends with one. A message holding line breaks continues on the next output
// lines without a prefix. The line is formatted into one buffer and goes
// out in one write(2) (resumed should the system take only part of it), or,
// while a LogBatch is open on the calling thread, together with the other
// lines of that batch.
void Log(std::string_view message);

// Fatal writes the lines of the calling thread's open batch, if any, logs
// `message` and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

// LogBatch gathers the lines logged on the thread that opened it, in the
// order they were logged, until FlushLog writes them together. A piece of
// at most PIPE_BUF bytes of whole lines goes out in one write(2), so lines
// of other threads never fall inside one even on a pipe; a line longer than
// that is written alone. `onFirstLine` is called when a line arrives in an
// empty batch, so that the owner can arrange a FlushLog before the thread
// next waits. One batch per thread at a time; closing it writes what it
// holds.
class LogBatch {
 public:
  explicit LogBatch(std::function<void()> onFirstLine);
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
};

// FlushLog writes the lines gathered by the calling thread's batch, if any.
void FlushLog();

}  // namespace orvanta

#endif  // ORVANTA_UTIL_LOG_H_
