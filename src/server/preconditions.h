#ifndef ORVANTA_SERVER_PRECONDITIONS_H_
#define ORVANTA_SERVER_PRECONDITIONS_H_

#include <cstdint>
#include <string_view>

#include "server/http.h"

namespace orvanta::server {

enum class Precondition { kProceed, kNotModified, kFailed };

// CheckPreconditions evaluates the conditional headers in the order of RFC
// 9110 section 13.2.2 against a representation last modified at `mtime`
// (whole seconds). There is no entity tag of our own: only "*" matches.
Precondition CheckPreconditions(const Request& r, int64_t mtime);

// IfRangeHolds says whether a Range may be honoured under If-Range (RFC
// 9110 section 13.1.5): absent, or a date equal to Last-Modified. An entity
// tag never matches, as we send none.
bool IfRangeHolds(const HeaderMap& h, int64_t mtime);

// IsGetOrHead is true for the methods that conditional and range requests
// treat as reads.
inline bool IsGetOrHead(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

}  // namespace orvanta::server

#endif  // ORVANTA_SERVER_PRECONDITIONS_H_
