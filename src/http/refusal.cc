/*
 * Builds a complete plain-text HTTP/1.1 answer in the caller's string, replacing what it held; the
 * same text serves as status line and body.
 */
#include "http/refusal.h"

#include "http/content_types.h"
#include "util/decimal.h"

namespace orvanta::http {

void LayerError(std::string_view text, std::string& out,
                std::string_view extra) {
  out.clear();
  out.append("HTTP/1.1 ").append(text);
  out.append("\r\nContent-Type: ").append(kPlainTextUtf8);
  out.append("\r\nConnection: close\r\n");
  out.append(extra);
  out.append("Content-Length: ");
  AppendDecimal(out, text.size());
  out.append("\r\n\r\n");
  out.append(text);
}

}  // namespace orvanta::http
