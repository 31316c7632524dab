#include "files/listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "http/target.h"

namespace orvanta::files {

namespace {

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

struct Entry {
  std::string name;
  bool isDir;
};

}  // namespace

Result<std::string> ListDirectory(UniqueFd dirFd) {
  DIR* dir = ::fdopendir(dirFd.get());
  if (dir == nullptr) {
    return Fail("read directory failed");
  }
  // The stream owns the descriptor from here on.
  dirFd.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<Entry> entries;
  while (true) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        return Fail("read directory failed");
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
    http::AppendEscapedSegment(body, e.name);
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
  return body;
}

}  // namespace orvanta::files
