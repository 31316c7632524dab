/*
 * Splits a request target into path and query, decodes percent-escapes, normalizes paths and
 * encodes them again for URLs. Splitting copies nothing: the parts are views, so the target's text
 * must outlive them. It also leaves escapes alone, so a "%3F" in the path is not taken for the
 * start of the query. The functions share no state, and the path cleaners treat "%" as an ordinary
 * byte, so an escaped dot or slash counts only once the path has been decoded.
 */
#include "http/target.h"

#include <vector>

#include "util/ascii.h"
#include "util/hex.h"

namespace orvanta::http {

namespace {

// SchemeLength returns the length of a leading "scheme://" (RFC 3986
// section 3.1), or 0 when the text has none.
size_t SchemeLength(std::string_view t) {
  if (t.empty() || !IsAlpha(t[0])) {
    return 0;
  }
  size_t i = 1;
  while (i < t.size() && (IsAlpha(t[i]) || IsDigit(t[i]) || t[i] == '+' ||
                          t[i] == '-' || t[i] == '.')) {
    ++i;
  }
  if (t.substr(i, 3) != "://") {
    return 0;
  }
  return i + 3;
}

}  // namespace

Result<TargetParts> SplitTarget(std::string_view target) {
  TargetParts t;
  std::string_view rest = target;
  if (target.empty() || target[0] != '/') {
    const size_t scheme = SchemeLength(target);
    if (scheme == 0) {
      return Fail("invalid request target");
    }
    const size_t end = target.find_first_of("/?", scheme);
    const size_t split = end == std::string_view::npos ? target.size() : end;
    t.prefix = target.substr(0, split);
    rest = target.substr(split);
  }
  const size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    t.rawPath = rest;
  } else {
    t.rawPath = rest.substr(0, q);
    t.query = rest.substr(q + 1);
    // Tells "/p?" from "/p", whose query views are both empty.
    t.hasQuery = true;
  }
  return t;
}

Result<void> DecodePathInto(std::string_view raw, std::string& out) {
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    const int hi = i + 1 < raw.size() ? HexValue(raw[i + 1]) : -1;
    const int lo = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Fail("invalid URL escape \"" + std::string(raw.substr(i, 3)) +
                  "\"");
    }
    out += static_cast<char>(hi * 16 + lo);
    // With the loop's own step this passes the whole escape, so decoded bytes are not decoded
    // again: "%2541" becomes "%41".
    i += 2;
  }
  return {};
}

Result<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  if (auto ok = DecodePathInto(raw, out); !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return false;
  }
  size_t slash = 0;
  while (slash < path.size()) {
    size_t next = path.find('/', slash + 1);
    if (next == std::string_view::npos) {
      next = path.size();
    }
    const std::string_view seg = path.substr(slash + 1, next - slash - 1);
    // For "/a/" the last slash is at 2 and next is 3, the size, so the path is clean; for "//a"
    // next is 1 and it is not.
    if (seg.empty()) {
      // Only a final "/" may end an empty segment; "//" folds.
      return next == path.size();
    }
    if (seg == "." || seg == "..") {
      return false;
    }
    slash = next;
  }
  return true;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return "/";
  }
  // Segments kept so far, as views into `path`.
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') {
      ++i;
    }
    const size_t start = i;
    while (i < path.size() && path[i] != '/') {
      ++i;
    }
    const std::string_view seg = path.substr(start, i - start);
    if (seg.empty() || seg == ".") {
      continue;
    }
    if (seg == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      }
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (const auto seg : kept) {
    out += '/';
    out.append(seg);
  }
  if (out.empty()) {
    return "/";
  }
  // Looks at the input's last byte, so "/a/b/../" gives "/a/" but "/a/b/.." gives "/a".
  if (path.back() == '/') {
    out += '/';
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  // "%" is not in the kept set, so text that is already escaped gets escaped twice.
  AppendPercentEncoded(out, path, [](char c) {
    return IsUnreserved(c) ||
           std::string_view("!$&'()*+,;=:@/").find(c) != std::string_view::npos;
  });
  return out;
}

void AppendEscapedSegment(std::string& out, std::string_view name) {
  AppendPercentEncoded(out, name, IsUnreserved);
}

}  // namespace orvanta::http
