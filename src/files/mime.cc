#include "files/mime.h"

#include <cstdint>

#include "http/content_types.h"
#include "util/ascii.h"

namespace orvanta::files {

namespace {

struct Extension {
  std::string_view ext;  // lower case, with the dot
  std::string_view type;
};

// The extension table: built into the binary, read-only.
constexpr Extension kExtensions[] = {
    {".html", http::kHtmlUtf8},
    {".htm", http::kHtmlUtf8},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", http::kPlainTextUtf8},
    {".md", "text/markdown; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".ico", "image/x-icon"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".ogg", "audio/ogg"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
};

// The longest extension in the table, dot included.
constexpr size_t kMaxExtension = 12;

constexpr std::string_view kBinary = "application/octet-stream";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool IsWhitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// MatchesTag says whether `s` opens with `tag` (ASCII case ignored)
// followed by a tag-terminating byte, a space or ">".
bool MatchesTag(std::string_view s, std::string_view tag) {
  if (s.size() <= tag.size() ||
      !EqualsIgnoreCase(s.substr(0, tag.size()), tag)) {
    return false;
  }
  return s[tag.size()] == ' ' || s[tag.size()] == '>';
}

// Masked compares `s` at `offset` with `pattern`, where a "?" in the
// pattern matches any byte.
bool Masked(std::string_view s, size_t offset, std::string_view pattern) {
  if (s.size() < offset + pattern.size()) {
    return false;
  }
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && s[offset + i] != pattern[i]) {
      return false;
    }
  }
  return true;
}

uint32_t BigEndian32(std::string_view s, size_t offset) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    v = v << 8 | static_cast<uint8_t>(s[offset + i]);
  }
  return v;
}

// IsMp4 follows the MP4 signature rule: an "ftyp" box whose major brand or
// one of whose compatible brands starts with "mp4".
bool IsMp4(std::string_view s) {
  if (s.size() < 12) {
    return false;
  }
  const uint32_t boxSize = BigEndian32(s, 0);
  if (boxSize < 12 || s.size() < boxSize || boxSize % 4 != 0 ||
      s.substr(4, 4) != "ftyp") {
    return false;
  }
  if (s.substr(8, 3) == "mp4") {
    return true;
  }
  for (size_t i = 16; i + 3 <= boxSize; i += 4) {
    if (s.substr(i, 3) == "mp4") {
      return true;
    }
  }
  return false;
}

// IsBinaryDataByte: control bytes that never occur in text.
bool IsBinaryDataByte(uint8_t b) {
  return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) ||
         (b >= 0x1c && b <= 0x1f);
}

struct Signature {
  size_t offset;
  std::string_view pattern;  // "?" matches any byte
  std::string_view type;
};

using namespace std::string_view_literals;

// Exact signatures, in the order the WHATWG rules try them.
constexpr Signature kSignatures[] = {
    {0, "%PDF-"sv, "application/pdf"},
    {0, "%!PS-Adobe-"sv, "application/postscript"},
    {0, "\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    {0, "\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    {0, "\xEF\xBB\xBF"sv, http::kPlainTextUtf8},
    {0, "\x00\x00\x01\x00"sv, "image/x-icon"},
    {0, "\x00\x00\x02\x00"sv, "image/x-icon"},
    {0, "BM"sv, "image/bmp"},
    {0, "GIF87a"sv, "image/gif"},
    {0, "GIF89a"sv, "image/gif"},
    {0, "RIFF????WEBPVP"sv, "image/webp"},
    {0, "\x89PNG\r\n\x1A\n"sv, "image/png"},
    {0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    {0, "FORM????AIFF"sv, "audio/aiff"},
    {0, "ID3"sv, "audio/mpeg"},
    {0, "OggS\x00"sv, "application/ogg"},
    {0, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {0, "RIFF????AVI "sv, "video/avi"},
    {0, "RIFF????WAVE"sv, "audio/wave"},
    {0, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    {0, "\x00\x01\x00\x00"sv, "font/ttf"},
    {0, "OTTO"sv, "font/otf"},
    {0, "ttcf"sv, "font/collection"},
    {0, "wOFF"sv, "font/woff"},
    {0, "wOF2"sv, "font/woff2"},
    {0, "\x1F\x8B\x08"sv, "application/x-gzip"},
    {0, "PK\x03\x04"sv, "application/zip"},
    {0, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {0, "\x00\x61\x73\x6D"sv, "application/wasm"},
};

// Openings of an HTML document, each to be followed by a space or ">".
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML",
    "<HTML",
    "<HEAD",
    "<SCRIPT",
    "<IFRAME",
    "<H1",
    "<DIV",
    "<FONT",
    "<TABLE",
    "<A",
    "<STYLE",
    "<TITLE",
    "<B",
    "<BODY",
    "<BR",
    "<P",
    "<!--",
};

}  // namespace

std::string_view ContentTypeByExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot > kMaxExtension) {
    return {};
  }
  char lower[kMaxExtension];
  const size_t n = name.size() - dot;
  for (size_t i = 0; i < n; ++i) {
    lower[i] = ToLowerAscii(name[dot + i]);
  }
  const std::string_view ext(lower, n);
  for (const Extension& e : kExtensions) {
    if (e.ext == ext) {
      return e.type;
    }
  }
  return {};
}

std::string_view SniffContentType(std::string_view head) {
  if (head.size() > kSniffBytes) {
    head = head.substr(0, kSniffBytes);
  }
  // The markup rules look past leading whitespace.
  std::string_view markup = head;
  while (!markup.empty() && IsWhitespace(markup.front())) {
    markup.remove_prefix(1);
  }
  for (const std::string_view tag : kHtmlTags) {
    if (MatchesTag(markup, tag)) {
      return http::kHtmlUtf8;
    }
  }
  if (StartsWith(markup, "<?xml")) {
    return "text/xml; charset=utf-8";
  }
  for (const Signature& sig : kSignatures) {
    if (Masked(head, sig.offset, sig.pattern)) {
      return sig.type;
    }
  }
  if (IsMp4(head)) {
    return "video/mp4";
  }
  for (const char c : head) {
    if (IsBinaryDataByte(static_cast<uint8_t>(c))) {
      return kBinary;
    }
  }
  return http::kPlainTextUtf8;
}

}  // namespace orvanta::files
