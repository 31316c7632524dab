#include "files/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "files/file_cache.h"
#include "files/listing.h"
#include "files/mime.h"
#include "files/preconditions.h"
#include "files/ranges.h"
#include "http/content_types.h"
#include "http/http_date.h"
#include "http/loop_context.h"
#include "http/target.h"
#include "util/decimal.h"
#include "util/hex.h"
#include "util/unique_fd.h"

namespace orvanta::files {

namespace {

constexpr std::string_view kIndexPage = "index.html";

constexpr std::string_view kBadRequestText = "400 Bad Request\n";
constexpr std::string_view kForbidden = "403 Forbidden\n";
constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kRangeNotSatisfiable = "416 Range Not Satisfiable\n";
constexpr std::string_view kInternalError = "500 Internal Server Error\n";

// ShareFd hands `fd` over to a shared owner, with one allocation.
std::shared_ptr<const int> ShareFd(UniqueFd fd) {
  struct Shared {
    UniqueFd owner;
    int fd;
  };
  const int raw = fd.get();
  auto shared = std::make_shared<Shared>(Shared{std::move(fd), raw});
  return std::shared_ptr<const int>(shared, &shared->fd);
}

UniqueFd OpenNoBlock(int dirfd, const char* name) {
  // O_NONBLOCK keeps a FIFO from stalling the open; it is harmless for
  // regular files and directories.
  int fd;
  do {
    fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

void WriteError(http::ResponseWriter& w, int code, std::string_view text) {
  http::HeaderMap& h = w.Header();
  if (code >= 500) {
    // The file's metadata may already stand; it does not describe an error.
    h.Erase("Last-Modified");
    h.Erase("Accept-Ranges");
  }
  h.Set("Content-Type", http::kPlainTextUtf8);
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)w.Write(text);
}

// WriteOpenError answers a failed open or stat by its errno.
void WriteOpenError(http::ResponseWriter& w, int err) {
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

// Redirect answers 301 to the relative `location`, keeping a non-empty
// query; a bare "?" is dropped, unlike the router's path-cleaning 301, which
// keeps it (router.cc). Both are as intended.
void Redirect(http::ResponseWriter& w, const http::Request& r,
              std::string location) {
  if (!r.query.empty()) {
    location.push_back('?');
    location.append(r.query);
  }
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

// SetLastModifiedAndCheck sets Last-Modified and answers a conditional request.
// It returns true when the response is complete (304 or 412).
bool SetLastModifiedAndCheck(http::ResponseWriter& w, const http::Request& r,
                             int64_t mtime) {
  if (const auto date = http::FormatHttpDate(mtime)) {
    w.Header().Set("Last-Modified", date->text());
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
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 2; ++i) {
    uint64_t v = rng();
    for (int j = 0; j < 16; ++j) {
      out.push_back(kLowerHexDigits[v & 15]);
      v >>= 4;
    }
  }
  return out;
}

// Content is what a file answer sends: the file's bytes where they are
// kept in memory, or else the open file, read while the answer is sent.
struct Content {
  std::shared_ptr<const int> fd;
  std::string_view bytes;

  Result<size_t> Send(http::ResponseWriter& w, uint64_t offset,
                      uint64_t length) const {
    if (fd) {
      return w.WriteFile({fd, offset, length});
    }
    return w.Write(bytes.substr(offset, length));
  }
};

// WriteMultipart answers 206 with a multipart/byteranges body (RFC 9110
// section 14.6): each part's header text, then its bytes from the file.
void WriteMultipart(http::ResponseWriter& w, const Content& content,
                    std::string_view type, uint64_t size,
                    const std::vector<ByteRange>& ranges) {
  const std::string boundary = NewBoundary();
  std::string contentType = "multipart/byteranges; boundary=";
  contentType += boundary;
  w.Header().Set("Content-Type", contentType);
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
        !content.Send(w, ranges[i].offset, ranges[i].length)) {
      return;
    }
  }
  part = "\r\n--";
  part += boundary;
  part += "--\r\n";
  (void)w.Write(part);
}

// Respond answers with a file's content of `size` bytes and its content
// type, whole or in the ranges the request asks for; Last-Modified is set
// and the preconditions have passed.
void Respond(http::ResponseWriter& w, const http::Request& r,
             const Content& content, uint64_t size, int64_t mtime,
             std::string_view type) {
  http::HeaderMap& h = w.Header();
  h.Set("Accept-Ranges", "bytes");

  RangeRequest ranges;
  if (IsGetOrHead(r.method) && r.headers != nullptr) {
    const http::HeaderMap::Field* range = r.headers->Find("Range");
    if (range != nullptr && IfRangeHolds(*r.headers, mtime)) {
      ranges = ParseRange(range->value, size);
    }
  }
  switch (ranges.kind) {
    case RangeRequest::Kind::kUnsatisfiable: {
      std::string contentRange = "bytes */";
      AppendDecimal(contentRange, size);
      h.Set("Content-Range", contentRange);
      WriteError(w, 416, kRangeNotSatisfiable);
      return;
    }
    case RangeRequest::Kind::kPartial:
      if (ranges.ranges.size() > 1) {
        WriteMultipart(w, content, type, size, ranges.ranges);
        return;
      } else {
        const ByteRange& one = ranges.ranges.front();
        std::string contentRange;
        AppendContentRange(contentRange, one, size);
        h.Set("Content-Range", contentRange);
        h.Set("Content-Type", type);
        w.WriteHeader(206);
        (void)content.Send(w, one.offset, one.length);
        return;
      }
    case RangeRequest::Kind::kWhole:
      break;
  }
  h.Set("Content-Type", type);
  w.WriteHeader(200);
  if (size > 0) {
    (void)content.Send(w, 0, size);
  }
}

// ReadWhole reads the `size` bytes of the open file `fd`; false when it
// fails or finds a different length.
bool ReadWhole(int fd, size_t size, std::string& out) {
  out.resize(size);
  size_t got = 0;
  while (got < size) {
    const ssize_t n =
        ::pread(fd, out.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    got += static_cast<size_t>(n);
  }
  // One byte more would mean the file grew after its stat.
  char extra;
  ssize_t n;
  do {
    n = ::pread(fd, &extra, 1, static_cast<off_t>(size));
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

// ServeFile answers with the regular file open at `fd`, named `name`. It is
// kept in `cache` under `key` when the cache admits it.
void ServeFile(http::ResponseWriter& w, const http::Request& r, UniqueFd file,
               const struct stat& st, std::string_view name, FileCache& cache,
               std::string_view key) {
  const int64_t mtime = st.st_mtim.tv_sec;
  if (SetLastModifiedAndCheck(w, r, mtime)) {
    return;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string_view type = ContentTypeByExtension(name);
  if (cache.Admits(st, std::chrono::system_clock::now())) {
    std::string bytes;
    if (ReadWhole(file.get(), static_cast<size_t>(size), bytes)) {
      if (type.empty()) {
        type = SniffContentType(std::string_view(bytes).substr(0, kSniffBytes));
      }
      const CachedFile& kept = cache.Store(key, st, std::move(bytes), type);
      Respond(w, r, Content{nullptr, kept.bytes}, size, mtime, type);
      return;
    }
  }
  auto fd = ShareFd(std::move(file));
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
  Respond(w, r, Content{std::move(fd), {}}, size, mtime, type);
}

// ServeKept answers from the cache when it holds the file at `key` and a
// stat of it now finds it unchanged; false when the request must be served
// from the file system.
bool ServeKept(http::ResponseWriter& w, const http::Request& r,
               FileCache& cache, const std::string& key) {
  struct stat st;
  const CachedFile* kept = cache.FindFresh(key, st);
  if (kept == nullptr) {
    return false;
  }
  const int64_t mtime = st.st_mtim.tv_sec;
  if (SetLastModifiedAndCheck(w, r, mtime)) {
    return true;
  }
  Respond(w, r, Content{nullptr, kept->bytes},
          static_cast<uint64_t>(st.st_size), mtime, kept->type);
  return true;
}

// Shared is what every copy of one file server's handler holds.
struct Shared {
  std::string base;
  FileCacheLimits limits;
  uint64_t id;  // tells the servers' caches apart
};

// LoopCache returns the cache of the server `s` for the loop serving `r`,
// which the loop's context owns: each loop has its own and none is locked.
// Called outside a loop (a test calling the handler itself), the calling
// thread keeps a cache of the last server it served.
FileCache& LoopCache(const Shared& s, const http::Request& r) {
  if (r.context != nullptr) {
    return r.context->Local<FileCache>(&s, s.limits);
  }
  thread_local uint64_t owner = 0;
  thread_local std::unique_ptr<FileCache> cache;
  if (owner != s.id || cache == nullptr) {
    cache = std::make_unique<FileCache>(s.limits);
    owner = s.id;
  }
  return *cache;
}

void Serve(const Shared& shared, http::ResponseWriter& w,
           const http::Request& r) {
  const std::string& base = shared.base;
  const std::string_view path = r.path;
  if (path.find('\0') != std::string_view::npos) {
    // No file name can hold a NUL byte.
    WriteError(w, 404, kNotFound);
    return;
  }
  if (path.empty() || path.front() != '/' || HasDotDotSegment(path)) {
    WriteError(w, 400, kBadRequestText);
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

  // A file, or a directory's index page, that is kept and unchanged is
  // answered without opening it.
  FileCache& cache = LoopCache(shared, r);
  thread_local std::string indexPath;
  const bool directory = path.back() == '/';
  if (directory) {
    indexPath.assign(fsPath);
    if (indexPath.back() != '/') {
      indexPath.push_back('/');
    }
    indexPath.append(kIndexPage);
  }
  if (cache.size() > 0 &&
      ServeKept(w, r, cache, directory ? indexPath : fsPath)) {
    return;
  }

  UniqueFd fd = OpenNoBlock(AT_FDCWD, fsPath.c_str());
  if (!fd) {
    WriteOpenError(w, errno);
    return;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    WriteOpenError(w, errno);
    return;
  }
  if (S_ISREG(st.st_mode)) {
    if (finalSlash) {
      std::string location = "../";
      http::AppendEscapedSegment(location, LastSegment(path));
      Redirect(w, r, std::move(location));
      return;
    }
    ServeFile(w, r, std::move(fd), st, LastSegment(path), cache, fsPath);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    // A FIFO, socket or device is not served.
    WriteError(w, 403, kForbidden);
    return;
  }
  if (path.back() != '/') {
    std::string location;
    http::AppendEscapedSegment(location, LastSegment(path));
    location.push_back('/');
    Redirect(w, r, std::move(location));
    return;
  }
  if (UniqueFd index = OpenNoBlock(fd.get(), kIndexPage.data())) {
    struct stat ist;
    if (::fstat(index.get(), &ist) == 0 && S_ISREG(ist.st_mode)) {
      ServeFile(w, r, std::move(index), ist, kIndexPage, cache, indexPath);
      return;
    }
  }
  if (SetLastModifiedAndCheck(w, r, st.st_mtim.tv_sec)) {
    return;
  }
  auto listing = ListDirectory(std::move(fd));
  if (!listing) {
    WriteError(w, 500, kInternalError);
    return;
  }
  w.Header().Set("Content-Type", http::kHtmlUtf8);
  w.WriteHeader(200);
  (void)w.Write(*listing);
}

}  // namespace

http::RequestHandler FileServer(std::string root, FileCacheLimits limits) {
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
  static std::atomic<uint64_t> servers{0};
  auto shared = std::make_shared<const Shared>(
      Shared{std::move(base), limits, ++servers});
  return [shared = std::move(shared)](http::ResponseWriter& w,
                                      const http::Request& r) {
    Serve(*shared, w, r);
  };
}

}  // namespace orvanta::files
