#ifndef ORVANTA_JSON_READER_H_
#define ORVANTA_JSON_READER_H_

// The VerificationRequest binding: a request body read into the wire record.

#include <string_view>

#include "types/types.h"
#include "util/result.h"

namespace orvanta::json {

// ReadVerificationRequest reads the first JSON value of `body` into a fresh
// VerificationRequest in one pass of the scanner (scanner.h). Bytes after
// that value are ignored. Member names match the fields without regard to
// case (ASCII, and the long s and Kelvin sign that fold to "s" and "k").
//
// It succeeds when the value is syntactically valid JSON (RFC 8259), nested
// at most kMaxDepth (scanner.h) levels, and every member it selects has the
// right kind; the returned Payload is a view into `body`. It fails with "EOF"
// for a body of white space only, "unexpected EOF" for a value cut short,
// "invalid character 'c' <context>" for a syntax error, and a "json: cannot
// unmarshal
// ..." sentence for the first member of the wrong kind (reported only when
// the whole value is syntactically valid).
[[nodiscard]] Result<types::VerificationRequest> ReadVerificationRequest(
    std::string_view body);

}  // namespace orvanta::json

#endif  // ORVANTA_JSON_READER_H_
