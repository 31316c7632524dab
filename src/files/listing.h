#ifndef ORVANTA_FILES_LISTING_H_
#define ORVANTA_FILES_LISTING_H_

#include <string>

#include "util/result.h"
#include "util/unique_fd.h"

namespace orvanta::files {

// ListDirectory reads the directory open at `dir` and returns its HTML
// listing: the entries but "." and ".." in byte order of their names, one
// link per line in a preformatted block, a subdirectory (or a link to one)
// with a final "/". Names are percent-encoded in links and HTML-escaped in
// text. Fails with "read directory failed" when the directory cannot be
// read.
[[nodiscard]] Result<std::string> ListDirectory(UniqueFd dir);

}  // namespace orvanta::files

#endif  // ORVANTA_FILES_LISTING_H_
