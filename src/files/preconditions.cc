#include "files/preconditions.h"

#include <optional>

#include "http/http_date.h"
#include "util/ascii.h"

namespace orvanta::files {

namespace {

// ListMatch is what an If-Match or If-None-Match header holds, as far as a
// representation without an entity tag can tell.
enum class ListMatch { kAbsent, kStar, kOther };

// ReadMatchList reads every line of an entity-tag list header (RFC 9110
// section 13.1.1/13.1.2). Quoted tags are skipped whole, so a "*" inside
// one is no wildcard. Empty lines count as absent.
ListMatch ReadMatchList(const http::HeaderMap& h, std::string_view name) {
  ListMatch out = ListMatch::kAbsent;
  for (const auto& f : h) {
    if (!EqualsIgnoreCase(f.name, name)) {
      continue;
    }
    const std::string_view v = f.value;
    size_t i = 0;
    while (i < v.size()) {
      const char c = v[i];
      if (c == ' ' || c == '\t' || c == ',') {
        ++i;
        continue;
      }
      out = ListMatch::kOther;
      if (c == '*') {
        size_t j = i + 1;
        while (j < v.size() && (v[j] == ' ' || v[j] == '\t')) {
          ++j;
        }
        if (j == v.size() || v[j] == ',') {
          return ListMatch::kStar;
        }
      }
      if (v.substr(i, 3) == "W/\"") {
        i += 2;
      }
      if (v[i] == '"') {
        const size_t close = v.find('"', i + 1);
        if (close == std::string_view::npos) {
          break;
        }
        i = close + 1;
        continue;
      }
      // Anything else is malformed: skip to the next member.
      const size_t comma = v.find(',', i);
      if (comma == std::string_view::npos) {
        break;
      }
      i = comma + 1;
    }
  }
  return out;
}

std::optional<int64_t> HeaderDate(const http::HeaderMap& h,
                                  std::string_view name) {
  const http::HeaderMap::Field* f = h.Find(name);
  if (f == nullptr) {
    return std::nullopt;
  }
  return http::ParseHttpDate(TrimOws(f->value));
}

}  // namespace

Precondition CheckPreconditions(const http::Request& r, int64_t mtime) {
  if (r.headers == nullptr) {
    return Precondition::kProceed;
  }
  const http::HeaderMap& h = *r.headers;
  const bool getOrHead = IsGetOrHead(r.method);
  const ListMatch ifMatch = ReadMatchList(h, "If-Match");
  if (ifMatch != ListMatch::kAbsent) {
    if (ifMatch != ListMatch::kStar) {
      return Precondition::kFailed;
    }
  } else if (const auto since = HeaderDate(h, "If-Unmodified-Since")) {
    if (mtime > *since) {
      return Precondition::kFailed;
    }
  }
  const ListMatch ifNoneMatch = ReadMatchList(h, "If-None-Match");
  if (ifNoneMatch != ListMatch::kAbsent) {
    if (ifNoneMatch == ListMatch::kStar) {
      return getOrHead ? Precondition::kNotModified : Precondition::kFailed;
    }
  } else if (getOrHead) {
    if (const auto since = HeaderDate(h, "If-Modified-Since")) {
      if (mtime <= *since) {
        return Precondition::kNotModified;
      }
    }
  }
  return Precondition::kProceed;
}

bool IfRangeHolds(const http::HeaderMap& h, int64_t mtime) {
  const http::HeaderMap::Field* ifRange = h.Find("If-Range");
  if (ifRange == nullptr) {
    return true;
  }
  const auto date = http::ParseHttpDate(TrimOws(ifRange->value));
  return date && *date == mtime;
}

}  // namespace orvanta::files
