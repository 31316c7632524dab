#ifndef ORVANTA_FILES_STATIC_FILES_H_
#define ORVANTA_FILES_STATIC_FILES_H_

#include <string>

#include "files/file_cache.h"
#include "http/http.h"

namespace orvanta::files {

// FileServer returns a request handler that answers every request from the
// files below `root`: the request's cleaned path names a file or directory
// there (nothing is stripped from it, and a ".." segment is refused with
// 400, so the path itself never leaves the root; symbolic links are followed
// as the system resolves them). Every method is served alike, HEAD as GET.
//
// A path ending in "/index.html" is redirected (301) to "./"; a directory
// asked for without a final "/" to its last segment and "/"; a file asked
// for with a final "/" to "../" and its last segment; the query is kept. A
// directory is served through its "index.html", else as an HTML listing. A
// file is streamed from its descriptor with a content type by extension or
// by content, "Last-Modified" and "Accept-Ranges: bytes"; conditional
// requests give 304 or 412 (RFC 9110 section 13) and Range requests on GET
// and HEAD give 206 or 416 (RFC 9110 section 14).
//
// Small files are answered from a cache of their bytes, one per event loop
// and bounded by `limits`, while a stat of the path on each request finds
// them unchanged (same file, size, times, permissions and owner); a file
// changed, replaced or removed is read afresh on the next request.
//
// Failures are plain text with "X-Content-Type-Options: nosniff": 404 "404
// page not found" for a missing name, 403 "403 Forbidden" for a file that
// may not be read (or one that is neither a file nor a directory), 500 "500
// Internal Server Error" for anything else.
http::RequestHandler FileServer(std::string root, FileCacheLimits limits = {});

}  // namespace orvanta::files

#endif  // ORVANTA_FILES_STATIC_FILES_H_
