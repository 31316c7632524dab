#ifndef ORVANTA_HTTP_HTTP_DATE_H_
#define ORVANTA_HTTP_HTTP_DATE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvanta::http {

// kHttpDateSize is the length of an IMF-fixdate, "Sun, 06 Nov 1994 08:49:37
// GMT" (RFC 9110 section 5.6.7).
inline constexpr size_t kHttpDateSize = 29;

// HttpDate holds one formatted IMF-fixdate; `text()` views it.
struct HttpDate {
  std::array<char, kHttpDateSize> chars{};
  std::string_view text() const { return {chars.data(), chars.size()}; }
};

// FormatHttpDate writes `unixSeconds` (seconds since 1970-01-01 00:00:00
// UTC) as an IMF-fixdate. It fails, returning nothing, for a time whose year
// lies outside 1 to 9999.
[[nodiscard]] std::optional<HttpDate> FormatHttpDate(int64_t unixSeconds);

// CurrentHttpDate returns the current time as an IMF-fixdate, formatted
// once a second on each thread (the Date field of every answer). The view
// is valid on the calling thread until its next call.
std::string_view CurrentHttpDate();

// ParseHttpDate reads an HTTP-date in any of the three forms a recipient
// must accept (RFC 9110 section 5.6.7): IMF-fixdate, the obsolete RFC 850
// form and the asctime form, all in GMT. It returns the seconds since the
// epoch, or nothing when the text is not a valid date in one of them.
[[nodiscard]] std::optional<int64_t> ParseHttpDate(std::string_view text);

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_HTTP_DATE_H_
