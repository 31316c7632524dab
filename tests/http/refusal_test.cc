/*
 * Pins the exact bytes LayerError writes: status line, fixed headers, the caller's extra lines,
 * then a length counted from the status text that also serves as the body.
 */
#include "http/refusal.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::http {
namespace {

TEST(LayerErrorTest, WholeAnswer) {
  // The old content must be gone afterwards: LayerError replaces the string, it does not append.
  std::string out = "leftover";
  LayerError("431 Request Header Fields Too Large", out);
  EXPECT_EQ(out,
            "HTTP/1.1 431 Request Header Fields Too Large\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n"
            "Content-Length: 35\r\n"
            "\r\n"
            "431 Request Header Fields Too Large");
}

TEST(LayerErrorTest, ExtraHeaderLinesStandBeforeTheLength) {
  std::string out;
  // The extra text brings its own CRLF.
  LayerError("503 Service Unavailable", out, "Retry-After: 1\r\n");
  EXPECT_EQ(out,
            "HTTP/1.1 503 Service Unavailable\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n"
            "Retry-After: 1\r\n"
            "Content-Length: 23\r\n"
            "\r\n"
            "503 Service Unavailable");
}

}  // namespace
}  // namespace orvanta::http
