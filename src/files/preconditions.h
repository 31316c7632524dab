#ifndef ORVANTA_FILES_PRECONDITIONS_H_
#define ORVANTA_FILES_PRECONDITIONS_H_

#include <cstdint>
#include <string_view>

#include "http/http.h"

namespace orvanta::files {

enum class Precondition { kProceed, kNotModified, kFailed };

// CheckPreconditions evaluates the conditional headers in the order of RFC
// 9110 section 13.2.2 against a representation last modified at `mtime`
// (whole seconds). There is no entity tag of our own: only "*" matches.
Precondition CheckPreconditions(const http::Request& r, int64_t mtime);

// IfRangeHolds says whether a Range may be honoured under If-Range (RFC
// 9110 section 13.1.5): absent, or a date equal to Last-Modified. An entity
// tag never matches, as we send none.
bool IfRangeHolds(const http::HeaderMap& h, int64_t mtime);

// IsGetOrHead is true for the methods that conditional and range requests
// treat as reads.
inline bool IsGetOrHead(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

}  // namespace orvanta::files

#endif  // ORVANTA_FILES_PRECONDITIONS_H_
