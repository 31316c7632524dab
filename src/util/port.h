#ifndef ORVANTA_UTIL_PORT_H_
#define ORVANTA_UTIL_PORT_H_

#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace orvanta {

// ResolvePort turns the port text into a number: decimal digits up to
// 65535, or a TCP service name from the system's services database. Fails
// with "listen tcp :<text>: invalid port" for a number out of range and
// "listen tcp :<text>: unknown port" for anything else.
[[nodiscard]] Result<uint16_t> ResolvePort(std::string_view text);

}  // namespace orvanta

#endif  // ORVANTA_UTIL_PORT_H_
