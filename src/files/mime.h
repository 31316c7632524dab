#ifndef ORVANTA_FILES_MIME_H_
#define ORVANTA_FILES_MIME_H_

#include <cstddef>
#include <string_view>

namespace orvanta::files {

// kSniffBytes is how many leading bytes of a file SniffContentType looks at.
inline constexpr size_t kSniffBytes = 512;

// ContentTypeByExtension returns the content type for the extension of the
// file name `name` (the part from its last "."), matched without regard to
// ASCII case, or an empty view when the extension is missing or unknown.
// Text types carry "; charset=utf-8".
[[nodiscard]] std::string_view ContentTypeByExtension(std::string_view name);

// SniffContentType guesses a content type from the first bytes of a file
// (at most kSniffBytes are looked at), after the WHATWG MIME Sniffing rules
// for a resource without a type: byte order marks, HTML and XML openings,
// PDF and PostScript, image, audio, video, font and archive signatures, and
// finally "text/plain; charset=utf-8" unless a binary data byte occurs, when
// it is "application/octet-stream". It never fails.
[[nodiscard]] std::string_view SniffContentType(std::string_view head);

}  // namespace orvanta::files

#endif  // ORVANTA_FILES_MIME_H_
