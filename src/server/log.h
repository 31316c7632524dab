#ifndef ORVANTA_SERVER_LOG_H_
#define ORVANTA_SERVER_LOG_H_

#include <string_view>

namespace orvanta::server {

// Log writes one line to standard error: the local date and time as
// "2006/01/02 15:04:05 ", the message, and a line break unless the message
// ends with one. The line goes out in one write(2), so lines of concurrent
// requests never mix. A message holding line breaks continues on the next
// output lines without a prefix.
void Log(std::string_view message);

// Fatal logs `message` and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace orvanta::server

#endif  // ORVANTA_SERVER_LOG_H_
