#ifndef ORVANTA_UTIL_VERSION_H_
#define ORVANTA_UTIL_VERSION_H_

// The version of this build.

#include <string_view>

namespace orvanta {

// Version returns the build's version ("1.0.0"): the project version in
// CMakeLists.txt.
std::string_view Version();

}  // namespace orvanta

#endif  // ORVANTA_UTIL_VERSION_H_
