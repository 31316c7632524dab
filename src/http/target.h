#ifndef ORVANTA_HTTP_TARGET_H_
#define ORVANTA_HTTP_TARGET_H_

#include <string>
#include <string_view>

#include "util/result.h"

namespace orvanta::http {

// TargetParts is a request target split into views of the original text.
struct TargetParts {
  std::string_view prefix;   // "http://host" of an absolute-form target
  std::string_view rawPath;  // as received, escapes kept
  std::string_view query;    // after "?", without it
  bool hasQuery = false;
};

// SplitTarget splits an origin-form ("/p?q") or absolute-form
// ("http://host/p?q") target (RFC 9112 section 3.2). Fails with "invalid
// request target" for any other form; "*" is the caller's business.
[[nodiscard]] Result<TargetParts> SplitTarget(std::string_view target);

// DecodePath resolves the percent-escapes of a path (RFC 3986 section 2.1).
// Fails with "invalid URL escape" and the bad escape for a "%" not followed
// by two hex digits.
[[nodiscard]] Result<std::string> DecodePath(std::string_view raw);

// DecodePathInto is DecodePath into `out`, whose room is reused; on failure
// `out` holds a part of the path.
[[nodiscard]] Result<void> DecodePathInto(std::string_view raw,
                                          std::string& out);

// CleanPath roots `path` ("/" in front when missing), folds runs of "/",
// removes "." segments and ".." segments with the segment before them (a
// ".." at the root goes alone), and keeps a final "/" when the path had one
// and the result is not "/". It cannot fail.
std::string CleanPath(std::string_view path);

// IsCleanPath is true when CleanPath would return `path` unchanged; it
// allocates nothing.
bool IsCleanPath(std::string_view path);

// EscapePath percent-encodes `path` for use as the path of a URL: unreserved
// characters, sub-delimiters, ":", "@" and "/" stay as they are, every other
// byte becomes "%XX" (RFC 3986 section 3.3). It cannot fail.
std::string EscapePath(std::string_view path);

// AppendEscapedSegment percent-encodes every byte of `name` but the
// unreserved ones (RFC 3986 section 2.3), so the result is a relative
// reference that names exactly `name`: no "?", "#", "%", "/" or a leading
// "scheme:" can change its meaning. It cannot fail.
void AppendEscapedSegment(std::string& out, std::string_view name);

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_TARGET_H_
