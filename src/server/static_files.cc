#include "server/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http_date.h"
#include "server/mime.h"
#include "server/ranges.h"

namespace orvanta::server {

namespace {

using boost::beast::http::field;

constexpr std::string_view kIndexPage = "index.html";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kHtmlText = "text/html; charset=utf-8";

constexpr std::string_view kBadRequest = "400 Bad Request\n";
constexpr std::string_view kForbidden = "403 Forbidden\n";
constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kRangeNotSatisfiable = "416 Range Not Satisfiable\n";
constexpr std::string_view kInternalError = "500 Internal Server Error\n";

// OwnedFd closes its descriptor when dropped.
struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  int fd;
};

// ShareFd hands `fd` over to a shared owner, with one allocation.
std::shared_ptr<const int> ShareFd(int fd) {
  auto owner = std::make_shared<OwnedFd>(fd);
  return std::shared_ptr<const int>(owner, &owner->fd);
}

int OpenNoBlock(int dirfd, const char* name) {
  // O_NONBLOCK keeps a FIFO from stalling the open; it is harmless for
  // regular files and directories.
  int fd;
  do {
    fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool IsGetOrHead(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

void WriteError(ResponseWriter& w, int code, std::string_view text) {
  Fields& h = w.Header();
  if (code >= 500) {
    // The file's metadata may already stand; it does not describe an error.
    h.erase(field::last_modified);
    h.erase(field::accept_ranges);
  }
  h.set(field::content_type, kPlainText);
  h.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)w.Write(text);
}

// WriteOpenError answers a failed open or stat by its errno.
void WriteOpenError(ResponseWriter& w, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      WriteError(w, 404, kNotFound);
      return;
    case EACCES:
    case EPERM:
      WriteError(w, 403, kForbidden);
      return;
    default:
      WriteError(w, 500, kInternalError);
      return;
  }
}

bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

// AppendEscapedSegment percent-encodes every byte of `name` but the
// unreserved ones (RFC 3986 section 2.3), so the result is a relative
// reference that names exactly `name`: no "?", "#", "%", "/" or a leading
// "scheme:" can change its meaning.
void AppendEscapedSegment(std::string& out, std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : name) {
    if (IsUnreserved(c)) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
}

// AppendHtmlEscaped writes `text` as HTML character data.
void AppendHtmlEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          // Keeps one entry per line even for a name with a line break.
          out += "&#";
          out += std::to_string(static_cast<int>(c));
          out.push_back(';');
        } else {
          out.push_back(c);
        }
    }
  }
}

// LastSegment returns the final segment of a rooted path, ignoring one
// final "/".
std::string_view LastSegment(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  return path.substr(path.rfind('/') + 1);
}

bool HasDotDotSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    if (path.substr(start, end - start) == "..") {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Redirect answers 301 to the relative `location`, keeping the query.
void Redirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.query.empty()) {
    location.push_back('?');
    location.append(r.query);
  }
  w.Header().set(field::location, location);
  w.WriteHeader(301);
}

// ListMatch is what an If-Match or If-None-Match header holds, as far as a
// representation without an entity tag can tell.
enum class ListMatch { kAbsent, kStar, kOther };

// ReadMatchList reads every line of an entity-tag list header (RFC 9110
// section 13.1.1/13.1.2). Quoted tags are skipped whole, so a "*" inside
// one is no wildcard. Empty lines count as absent.
ListMatch ReadMatchList(const Fields& h, field name) {
  ListMatch out = ListMatch::kAbsent;
  auto [it, end] = h.equal_range(name);
  for (; it != end; ++it) {
    const std::string_view v = it->value();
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
        ++i;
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

std::optional<int64_t> HeaderDate(const Fields& h, field name) {
  auto it = h.find(name);
  if (it == h.end()) {
    return std::nullopt;
  }
  return ParseHttpDate(TrimOws(it->value()));
}

enum class Precondition { kProceed, kNotModified, kFailed };

// CheckPreconditions evaluates the conditional headers in the order of RFC
// 9110 section 13.2.2 against a representation last modified at `mtime`
// (whole seconds). There is no entity tag of our own: only "*" matches.
Precondition CheckPreconditions(const Request& r, int64_t mtime) {
  if (r.headers == nullptr) {
    return Precondition::kProceed;
  }
  const Fields& h = *r.headers;
  const bool getOrHead = IsGetOrHead(r.method);
  const ListMatch ifMatch = ReadMatchList(h, field::if_match);
  if (ifMatch != ListMatch::kAbsent) {
    if (ifMatch != ListMatch::kStar) {
      return Precondition::kFailed;
    }
  } else if (const auto since = HeaderDate(h, field::if_unmodified_since)) {
    if (mtime > *since) {
      return Precondition::kFailed;
    }
  }
  const ListMatch ifNoneMatch = ReadMatchList(h, field::if_none_match);
  if (ifNoneMatch != ListMatch::kAbsent) {
    if (ifNoneMatch == ListMatch::kStar) {
      return getOrHead ? Precondition::kNotModified : Precondition::kFailed;
    }
  } else if (getOrHead) {
    if (const auto since = HeaderDate(h, field::if_modified_since)) {
      if (mtime <= *since) {
        return Precondition::kNotModified;
      }
    }
  }
  return Precondition::kProceed;
}

// IfRangeHolds says whether a Range may be honoured under If-Range (RFC
// 9110 section 13.1.5): absent, or a date equal to Last-Modified. An entity
// tag never matches, as we send none.
bool IfRangeHolds(const Fields& h, int64_t mtime) {
  auto it = h.find(field::if_range);
  if (it == h.end()) {
    return true;
  }
  const auto date = ParseHttpDate(TrimOws(it->value()));
  return date && *date == mtime;
}

// SetLastModified sets the header and answers a conditional request. It
// returns true when the response is complete (304 or 412).
bool SetLastModifiedAndCheck(ResponseWriter& w, const Request& r,
                             int64_t mtime) {
  if (const auto date = FormatHttpDate(mtime)) {
    w.Header().set(field::last_modified, date->text());
  }
  switch (CheckPreconditions(r, mtime)) {
    case Precondition::kProceed:
      return false;
    case Precondition::kNotModified:
      w.WriteHeader(304);
      return true;
    case Precondition::kFailed:
      w.WriteHeader(412);
      return true;
  }
  return false;
}

void AppendDecimal(std::string& out, uint64_t v) {
  char buf[20];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// AppendContentRange writes "bytes first-last/size".
void AppendContentRange(std::string& out, const ByteRange& range,
                        uint64_t size) {
  out += "bytes ";
  AppendDecimal(out, range.offset);
  out.push_back('-');
  AppendDecimal(out, range.offset + range.length - 1);
  out.push_back('/');
  AppendDecimal(out, size);
}

// NewBoundary returns 32 random hex digits for a multipart boundary.
std::string NewBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 2; ++i) {
    uint64_t v = rng();
    for (int j = 0; j < 16; ++j) {
      out.push_back(kHex[v & 15]);
      v >>= 4;
    }
  }
  return out;
}

// WriteMultipart answers 206 with a multipart/byteranges body (RFC 9110
// section 14.6): each part's header text, then its bytes from the file.
void WriteMultipart(ResponseWriter& w, const std::shared_ptr<const int>& fd,
                    std::string_view type, uint64_t size,
                    const std::vector<ByteRange>& ranges) {
  const std::string boundary = NewBoundary();
  std::string contentType = "multipart/byteranges; boundary=";
  contentType += boundary;
  w.Header().set(field::content_type, contentType);
  w.WriteHeader(206);
  std::string part;
  for (size_t i = 0; i < ranges.size(); ++i) {
    part.clear();
    if (i > 0) {
      part += "\r\n";
    }
    part += "--";
    part += boundary;
    part += "\r\nContent-Type: ";
    part += type;
    part += "\r\nContent-Range: ";
    AppendContentRange(part, ranges[i], size);
    part += "\r\n\r\n";
    if (!w.Write(part) ||
        !w.WriteFile({fd, ranges[i].offset, ranges[i].length})) {
      return;
    }
  }
  part = "\r\n--";
  part += boundary;
  part += "--\r\n";
  (void)w.Write(part);
}

// ServeFile answers with the regular file open at `fd`, named `name`.
void ServeFile(ResponseWriter& w, const Request& r, int rawFd,
               const struct stat& st, std::string_view name) {
  auto fd = ShareFd(rawFd);
  const int64_t mtime = st.st_mtim.tv_sec;
  if (SetLastModifiedAndCheck(w, r, mtime)) {
    return;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string_view type = ContentTypeByExtension(name);
  std::array<char, kSniffBytes> head;
  if (type.empty()) {
    const size_t want = size < head.size() ? size : head.size();
    ssize_t n;
    do {
      n = ::pread(*fd, head.data(), want, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      WriteError(w, 500, kInternalError);
      return;
    }
    type = SniffContentType({head.data(), static_cast<size_t>(n)});
  }
  Fields& h = w.Header();
  h.set(field::accept_ranges, "bytes");

  RangeRequest ranges;
  if (IsGetOrHead(r.method) && r.headers != nullptr) {
    auto it = r.headers->find(field::range);
    if (it != r.headers->end() && IfRangeHolds(*r.headers, mtime)) {
      ranges = ParseRange(it->value(), size);
    }
  }
  switch (ranges.kind) {
    case RangeRequest::Kind::kUnsatisfiable: {
      std::string contentRange = "bytes */";
      AppendDecimal(contentRange, size);
      h.set(field::content_range, contentRange);
      WriteError(w, 416, kRangeNotSatisfiable);
      return;
    }
    case RangeRequest::Kind::kPartial:
      if (ranges.ranges.size() > 1) {
        WriteMultipart(w, fd, type, size, ranges.ranges);
        return;
      } else {
        const ByteRange& one = ranges.ranges.front();
        std::string contentRange;
        AppendContentRange(contentRange, one, size);
        h.set(field::content_range, contentRange);
        h.set(field::content_type, type);
        w.WriteHeader(206);
        (void)w.WriteFile({std::move(fd), one.offset, one.length});
        return;
      }
    case RangeRequest::Kind::kWhole:
      break;
  }
  h.set(field::content_type, type);
  w.WriteHeader(200);
  if (size > 0) {
    (void)w.WriteFile({std::move(fd), 0, size});
  }
}

struct Entry {
  std::string name;
  bool isDir;
};

// ServeListing answers with an HTML listing of the directory open at `fd`
// (which it takes over).
void ServeListing(ResponseWriter& w, const Request& r, int rawFd,
                  const struct stat& st) {
  if (SetLastModifiedAndCheck(w, r, st.st_mtim.tv_sec)) {
    ::close(rawFd);
    return;
  }
  DIR* dir = ::fdopendir(rawFd);
  if (dir == nullptr) {
    ::close(rawFd);
    WriteError(w, 500, kInternalError);
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<Entry> entries;
  while (true) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        WriteError(w, 500, kInternalError);
        return;
      }
      break;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    bool isDir = d->d_type == DT_DIR;
    if (d->d_type == DT_LNK || d->d_type == DT_UNKNOWN) {
      // A link to a directory is listed as one, since it is served as one.
      struct stat target;
      isDir = ::fstatat(::dirfd(dir), d->d_name, &target, 0) == 0 &&
              S_ISDIR(target.st_mode);
    }
    entries.push_back({std::string(name), isDir});
  }
  // Byte order: std::string compares as unsigned char.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" "
      "content=\"width=device-width\">\n<pre>\n";
  for (const Entry& e : entries) {
    body += "<a href=\"";
    AppendEscapedSegment(body, e.name);
    if (e.isDir) {
      body.push_back('/');
    }
    body += "\">";
    AppendHtmlEscaped(body, e.name);
    if (e.isDir) {
      body.push_back('/');
    }
    body += "</a>\n";
  }
  body += "</pre>\n";
  w.Header().set(field::content_type, kHtmlText);
  w.WriteHeader(200);
  (void)w.Write(body);
}

void Serve(const std::string& base, ResponseWriter& w, const Request& r) {
  const std::string_view path = r.path;
  if (path.find('\0') != std::string_view::npos) {
    // No file name can hold a NUL byte.
    WriteError(w, 404, kNotFound);
    return;
  }
  if (path.empty() || path.front() != '/' || HasDotDotSegment(path)) {
    WriteError(w, 400, kBadRequest);
    return;
  }
  if (path.ends_with("/index.html")) {
    Redirect(w, r, "./");
    return;
  }
  const bool finalSlash = path.size() > 1 && path.back() == '/';
  std::string fsPath;
  fsPath.reserve(base.size() + path.size());
  fsPath += base;
  fsPath.append(path.substr(0, path.size() - (finalSlash ? 1 : 0)));

  const int fd = OpenNoBlock(AT_FDCWD, fsPath.c_str());
  if (fd < 0) {
    WriteOpenError(w, errno);
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    WriteOpenError(w, err);
    return;
  }
  if (S_ISREG(st.st_mode)) {
    if (finalSlash) {
      ::close(fd);
      std::string location = "../";
      AppendEscapedSegment(location, LastSegment(path));
      Redirect(w, r, std::move(location));
      return;
    }
    ServeFile(w, r, fd, st, LastSegment(path));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    // A FIFO, socket or device is not served.
    ::close(fd);
    WriteError(w, 403, kForbidden);
    return;
  }
  if (path.back() != '/') {
    ::close(fd);
    std::string location;
    AppendEscapedSegment(location, LastSegment(path));
    location.push_back('/');
    Redirect(w, r, std::move(location));
    return;
  }
  const int index = OpenNoBlock(fd, kIndexPage.data());
  if (index >= 0) {
    struct stat ist;
    if (::fstat(index, &ist) == 0 && S_ISREG(ist.st_mode)) {
      ::close(fd);
      ServeFile(w, r, index, ist, kIndexPage);
      return;
    }
    ::close(index);
  }
  ServeListing(w, r, fd, st);
}

}  // namespace

RequestHandler FileServer(std::string root) {
  // The base is the root without its final "/", so that appending a rooted
  // path gives a name below it ("./" and "/a" give "./a").
  size_t keep = root.size();
  while (keep > 0 && root[keep - 1] == '/') {
    --keep;
  }
  std::string base = root.substr(0, keep);
  if (root.empty()) {
    base.push_back('.');
  }
  return [base = std::move(base)](ResponseWriter& w, const Request& r) {
    Serve(base, w, r);
  };
}

}  // namespace orvanta::server
