#ifndef ORVANTA_HTTP_CONTENT_TYPES_H_
#define ORVANTA_HTTP_CONTENT_TYPES_H_

// The content types that more than one part of the server writes.

#include <string_view>

namespace orvanta::http {

// kPlainTextUtf8 labels every plain-text answer: the HTTP layer's own
// errors, the file server's errors and parts, and files sniffed as text.
inline constexpr std::string_view kPlainTextUtf8 = "text/plain; charset=utf-8";

// kHtmlUtf8 labels HTML: directory listings and files named or sniffed as
// HTML.
inline constexpr std::string_view kHtmlUtf8 = "text/html; charset=utf-8";

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_CONTENT_TYPES_H_
