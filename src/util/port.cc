#include "util/port.h"

#include <netdb.h>

#include <algorithm>
#include <string>

namespace orvanta {

Result<uint16_t> ResolvePort(std::string_view text) {
  const std::string prefix = "listen tcp :" + std::string(text) + ": ";
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    uint32_t n = 0;
    for (const char c : text) {
      n = n * 10 + static_cast<uint32_t>(c - '0');
      if (n > 65535) {
        return Fail(prefix + "invalid port");
      }
    }
    return static_cast<uint16_t>(n);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  const std::string name(text);
  if (name.find('\0') == std::string::npos &&
      getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) ==
          0 &&
      found != nullptr) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return Fail(prefix + "unknown port");
}

}  // namespace orvanta
