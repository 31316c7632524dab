/*
 * Hands out the version text fixed at build time by ORVANTA_VERSION_TEXT.
 */
#include "util/version.h"

namespace orvanta {

std::string_view Version() { return ORVANTA_VERSION_TEXT; }

}  // namespace orvanta
