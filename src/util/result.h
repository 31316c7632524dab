#ifndef ORVANTA_UTIL_RESULT_H_
#define ORVANTA_UTIL_RESULT_H_

#include <expected>
#include <string>
#include <string_view>

namespace orvanta {

// Error is the one error value of the project: a message meant for whoever
// reads it last (a client, or the log).
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Wrap returns an error whose message is `prefix`, ": " and the message of
// `e`, so a chain of causes reads as one line.
inline Error Wrap(std::string_view prefix, const Error& e) {
  std::string m;
  m.reserve(prefix.size() + 2 + e.message.size());
  m.append(prefix);
  m.append(": ");
  m.append(e.message);
  return Error{std::move(m)};
}

// Fail is shorthand for returning an error with the given message.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace orvanta

#endif  // ORVANTA_UTIL_RESULT_H_
