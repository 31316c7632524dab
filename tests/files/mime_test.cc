/*
 * Checks the two ways of finding a content type: ContentTypeByExtension reads the file name, and
 * SniffContentType reads the first bytes of the content. The first returns an empty string when
 * the name tells nothing, while the second has an answer for each input tried here, down to the
 * empty one. Two tables pair inputs with exact types, and a last test pins how far the sniffing
 * looks.
 */
#include "files/mime.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::files {
namespace {

using namespace std::string_literals;

// The last dot decides, so archive.tar.gz is gzip. Case does not matter. A name without a dot has
// no extension even if it spells one, as "html" does, whereas ".html" counts as one.
TEST(ContentTypeByExtension, Table) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"INDEX.HTM", "text/html; charset=utf-8"},
      {"site.css", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"data.json", "application/json"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"feed.xml", "text/xml; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},
      {"m.wasm", "application/wasm"},
      {"doc.pdf", "application/pdf"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"v.mp4", "video/mp4"},
      {"v.webm", "video/webm"},
      {"i.avif", "image/avif"},
      {"archive.tar.gz", "application/gzip"},
      {"no-extension", ""},
      {"trailing.", ""},
      {"unknown.qqq", ""},
      {"html", ""},
      {".html", "text/html; charset=utf-8"},
      {"a.verylongextension", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContentTypeByExtension(c.name), c.want);
  }
}

// Content that matches no signature is text unless it holds a binary control byte. Escape (0x1b)
// still passes as text, but 0x1c does not.
TEST(SniffContentType, Signatures) {
  struct Case {
    std::string name;
    std::string head;
    std::string want;
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::string binary = "application/octet-stream";
  // The s suffix keeps NUL bytes inside a literal, which would otherwise end at the first one.
  // Some literals are split in two because a hex escape takes in all hex digits that follow:
  // "\x00asm" would read the "a" as part of the number. An HTML tag counts only if a space or ">"
  // follows its name, so "<pre>" is not taken for "<p".
  const Case cases[] = {
      {"doctype", "<!DOCTYPE html><p>x", html},
      {"doctype lower case", "<!doctype HTML>", html},
      {"leading whitespace", " \t\r\n\f<html>", html},
      {"tag with attribute", "<div class=x>", html},
      {"comment", "<!-- c -->", html},
      {"single letter tag", "<p>hi", html},
      {"tag needs terminator", "<pre>x", text},
      {"tag cut off", "<html", text},
      {"xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", text},
      {"utf-16be bom", "\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00", "text/plain; charset=utf-16le"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, "image/png"},
      {"gif89a", "GIF89a\x01\x00", "image/gif"},
      {"gif87a", "GIF87a", "image/gif"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"riff other",
       "RIFF\x24\x00\x00\x00"
       "ABCD"s,
       binary},
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"webm", "\x1A\x45\xDF\xA3\x9F"s, "video/webm"},
      {"mp4",
       "\x00\x00\x00\x14"
       "ftypmp42\x00\x00\x00\x00isom"s,
       "video/mp4"},
      {"mp4 compatible brand",
       "\x00\x00\x00\x14"
       "ftypisom\x00\x00\x00\x00mp41"s,
       "video/mp4"},
      {"ftyp of another kind",
       "\x00\x00\x00\x14"
       "ftypheic\x00\x00\x00\x00mif1"s,
       binary},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"empty", "", text},
      {"plain text", "hello, world\r\n\tindented\f\x1b[0m", text},
      {"utf-8 text", "gr\xC3\xBC\xC3\x9F dich", text},
      {"nul byte",
       "abc\x00"
       "def"s,
       binary},
      {"control byte", "abc\x01", binary},
      {"escape 0x1c", "abc\x1c", binary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SniffContentType(c.head), c.want);
  }
}

TEST(SniffContentType, LooksAtFirst512BytesOnly) {
  std::string head(kSniffBytes, 'a');
  // The NUL sits at index kSniffBytes, one past the window, and is not seen. Moved to the last
  // index inside the window, it makes the content binary.
  EXPECT_EQ(SniffContentType(head + '\x00'), "text/plain; charset=utf-8");
  head[kSniffBytes - 1] = '\x00';
  EXPECT_EQ(SniffContentType(head), "application/octet-stream");
}

}  // namespace
}  // namespace orvanta::files
