#ifndef ORVANTA_JSON_READER_H_
#define ORVANTA_JSON_READER_H_

#include <cstddef>
#include <string_view>

#include "types/types.h"
#include "util/result.h"

namespace orvanta::json {

// ReadVerificationRequest reads the first JSON value of `body` into a fresh
// VerificationRequest in one pass. Bytes after that value are ignored.
//
// It succeeds when the value is syntactically valid JSON (RFC 8259), nested
// at most kMaxDepth levels, and every member it selects has the right kind;
// the returned Payload is a view into `body`. It fails with "EOF" for a body
// of white space only, "unexpected EOF" for a value cut short, "invalid
// character 'c' <context>" for a syntax error, and a "json: cannot unmarshal
// ..." sentence for the first member of the wrong kind (reported only when
// the whole value is syntactically valid).
[[nodiscard]] Result<types::VerificationRequest> ReadVerificationRequest(
    std::string_view body);

// SkipValue checks the first JSON value of `text` under the same rules as
// ReadVerificationRequest, filling nothing. Returns the offset just past the
// value's last byte, or the same errors as ReadVerificationRequest.
[[nodiscard]] Result<size_t> SkipValue(std::string_view text);

// kMaxDepth is the deepest nesting of objects and arrays accepted; the outer
// value is level 1.
inline constexpr int kMaxDepth = 10000;

}  // namespace orvanta::json

#endif  // ORVANTA_JSON_READER_H_
