/*
 * Drives BufferedResponse in the order a request uses it: Reset, then headers and status, then
 * Write and WriteFile pieces, then Serialize to settle the head and Gather calls that hand out
 * buffers until one comes back empty. Tests of the finished answer go through Send and look at the
 * head and body it returns. Those that need the single writes, or a failure midway, call Serialize
 * and Gather themselves.
 */
#include "http/response.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testing/capture_util.h"
#include "testing/sent_response.h"

namespace orvanta::http {
namespace {

using test::StderrCapture;
using test::StripLogPrefix;

// TempFile is a file of the given content, open for reading, removed at
// the end of the test.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // mkstemp fills in the X's in place, so the path has to be a mutable string.
    std::string path = ::testing::TempDir() + "orvanta-response-XXXXXX";
    const int fd = ::mkstemp(path.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    ::unlink(path.c_str());
    fd_ = std::make_shared<const int>(fd);
  }
  // The shared pointer owns only the int, not the open descriptor, so the close happens here and a
  // TempFile must outlive the sending of its segments.
  ~TempFile() { ::close(*fd_); }

  // The range is not checked against the content, which lets FileFailures promise ten bytes of a
  // five-byte file.
  FileSegment Segment(uint64_t offset, uint64_t length) const {
    return FileSegment{fd_, offset, length};
  }

 private:
  std::shared_ptr<const int> fd_;
};

TEST(BufferedResponseTest, StatusIsTheFirstOneSet) {
  struct Case {
    std::string name;
    std::vector<int> codes;  // WriteHeader calls before the one Write
    bool write;
    int want;
  };
  const Case cases[] = {
      {"none", {}, false, 200},
      {"write only", {}, true, 200},
      {"one", {404}, true, 404},
      {"first of two", {201, 500}, false, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferedResponse w;
    // The argument tells whether the request is a HEAD; false keeps the body.
    w.Reset(false);
    for (const int code : c.codes) {
      w.WriteHeader(code);
    }
    if (c.write) {
      ASSERT_TRUE(w.Write("x"));
      // The write has settled the status: with no code set before it, 200 stands despite this 500.
      w.WriteHeader(500);  // too late
    }
    EXPECT_EQ(w.status(), c.want);
  }
}

TEST(BufferedResponseTest, InvalidCodeIsLoggedAndBecomes500) {
  // 99 and 1000 lie just outside the three-digit codes, 100 to 999.
  for (const int code : {0, 99, 1000}) {
    SCOPED_TRACE(code);
    // Made anew for each code, so the text compared below is one log line.
    StderrCapture capture;
    BufferedResponse w;
    w.Reset(false);
    w.WriteHeader(code);
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(StripLogPrefix(capture.text()),
              "http: invalid WriteHeader code " + std::to_string(code) + "\n");
  }
}

TEST(BufferedResponseTest, BodyRefusedWhereTheStatusAllowsNone) {
  for (const int code : {100, 101, 204, 304}) {
    SCOPED_TRACE(code);
    BufferedResponse w;
    w.Reset(false);
    w.WriteHeader(code);
    const auto n = w.Write("body");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message,
              "http: request method or response status code does not allow "
              "body");
    const TempFile file("abc");
    // WriteFile follows the same rule as Write, and neither refusal leaves bytes for Send to find.
    EXPECT_FALSE(w.WriteFile(file.Segment(0, 3)));
    const auto sent = Send(w);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->body, "");
  }
  // An empty write is refused as well.
  BufferedResponse w;
  w.Reset(false);
  w.WriteHeader(204);
  // The status decides, not the byte count; otherwise this would succeed with a count of 0.
  EXPECT_FALSE(w.Write(""));
}

TEST(BufferedResponseTest, FramingHeaders) {
  struct Case {
    std::string name;
    int status;
    bool keepAlive;
    unsigned version;
    std::string contentLength;  // "-" for none
    std::string connection;     // "" for none
  };
  const Case cases[] = {
      {"200 kept alive", 200, true, 11, "4", ""},
      {"200 closing", 200, false, 11, "4", "close"},
      {"200 HTTP/1.0 kept alive", 200, true, 10, "4", "keep-alive"},
      {"200 HTTP/1.0 closing", 200, false, 10, "4", "close"},
      {"204", 204, true, 11, "-", ""},
      {"101", 101, true, 11, "-", ""},
      // A 304 keeps what the handler set: the length of the unsent body.
      {"304", 304, true, 11, "99", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferedResponse w;
    w.Reset(false);
    // Deliberately not the body's length of 4: a 200 must replace it, a 204 or 101 must drop it,
    // and a 304 must leave it alone.
    w.Header().Set("Content-Length", "99");
    w.WriteHeader(c.status);
    (void)w.Write("body");
    w.Serialize(c.keepAlive, c.version);
    const HeaderMap& h = w.Header();
    EXPECT_EQ(
        h.Has("Content-Length") ? std::string(h.Get("Content-Length")) : "-",
        c.contentLength);
    // A closing response says so in both versions, while staying open is spelled out only for
    // HTTP/1.0, where it is not the default.
    EXPECT_EQ(h.Get("Connection"), c.connection);
    // Catches a second Content-Length standing beside the replaced one.
    EXPECT_EQ(h.Count("Content-Length"), c.contentLength == "-" ? 0u : 1u);
    const std::string_view date = h.Get("Date");
    // The fixed-width HTTP date, as in "Sun, 06 Nov 1994 08:49:37 GMT", has 29 characters.
    EXPECT_EQ(date.size(), 29u) << date;
    EXPECT_TRUE(date.ends_with(" GMT")) << date;
  }
}

TEST(BufferedResponseTest, WireForm) {
  BufferedResponse w;
  w.Reset(false);
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("Date", "Sun, 06 Nov 1994 08:49:37 GMT");  // kept as set
  w.WriteHeader(404);
  ASSERT_TRUE(w.Write("not "));
  ASSERT_TRUE(w.Write("here"));
  const auto sent = Send(w);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->head,
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Length: 8\r\n"
            "\r\n");
  EXPECT_EQ(sent->body, "not here");
}

TEST(BufferedResponseTest, HeadCountsTheBodyAndKeepsNone) {
  const TempFile file("0123456789");
  BufferedResponse w;
  w.Reset(/*head=*/true);
  ASSERT_EQ(w.Write("abc"), 3u);
  // Each call returns the length of its own piece, so this is 5 and not the running total of 8.
  ASSERT_EQ(w.WriteFile(file.Segment(2, 5)), 5u);
  const auto sent = Send(w);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->header("Content-Length"), "8");
  EXPECT_EQ(sent->body, "");
}

TEST(BufferedResponseTest, PiecesAndFilesInOrder) {
  const TempFile file("0123456789");
  BufferedResponse w;
  w.Reset(false);
  ASSERT_TRUE(w.Write("<"));
  ASSERT_TRUE(w.WriteFile(file.Segment(2, 3)));
  ASSERT_TRUE(w.WriteFile(file.Segment(0, 0)));  // nothing to send
  ASSERT_TRUE(w.Write("|"));
  ASSERT_TRUE(w.Write("|"));
  ASSERT_TRUE(w.WriteFile(file.Segment(7, 3)));
  ASSERT_TRUE(w.Write(">"));
  const auto sent = Send(w);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, "<234||789>");
  // 1 + 3 + 0 + 1 + 1 + 3 + 1 bytes, the empty segment adding nothing.
  EXPECT_EQ(sent->header("Content-Length"), "10");
}

TEST(BufferedResponseTest, LargeFileGoesOutAChunkAtATime) {
  std::string content(150000, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    // 26 does not divide the 65536-byte chunk, so a chunk repeated or out of place would show in
    // the comparison.
    content[i] = static_cast<char>('a' + i % 26);
  }
  const TempFile file(content);
  BufferedResponse w;
  w.Reset(false);
  ASSERT_TRUE(w.WriteFile(file.Segment(1, content.size() - 1)));
  w.Serialize(true, 11);
  std::vector<boost::asio::const_buffer> out;
  std::string body;
  std::vector<size_t> writes;  // bytes per gathered write, head excluded
  bool first = true;
  for (;;) {
    ASSERT_TRUE(w.Gather(out));
    if (out.empty()) {
      break;
    }
    size_t n = 0;
    for (const auto& b : out) {
      // The first buffer of the first Gather is the head; it is skipped so that the counts cover
      // file bytes only.
      if (first) {
        first = false;
        continue;
      }
      body.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    writes.push_back(n);
  }
  EXPECT_EQ(body, content.substr(1));
  // Two full chunks make 131072 bytes, which leaves 18927 of the 149999 for the last write.
  EXPECT_EQ(writes, (std::vector<size_t>{65536, 65536, 149999 - 131072}));
}

TEST(BufferedResponseTest, FileFailures) {
  BufferedResponse w;
  w.Reset(false);
  // Refused when handed over, and the response stays usable: the write below still succeeds.
  const auto bad = w.WriteFile(FileSegment{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid file segment");

  // A file that shrank below its promised length ends the response.
  const TempFile file("short");
  ASSERT_TRUE(w.WriteFile(file.Segment(0, 10)));
  w.Serialize(true, 11);
  std::vector<boost::asio::const_buffer> out;
  ASSERT_TRUE(w.Gather(out));  // the head and the first five bytes
  // Five promised bytes are still owed and the file has no more. An empty result would look like a
  // complete response, so this has to be an error.
  const auto failed = w.Gather(out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "file shorter than its length");
}

TEST(BufferedResponseTest, EveryFailureCallbackIsToldOnce) {
  BufferedResponse w;
  w.Reset(false);
  std::vector<std::string> told;
  w.OnWriteFailure([&](const Error& e) { told.push_back("a: " + e.message); });
  w.OnWriteFailure([&](const Error& e) { told.push_back("b: " + e.message); });
  w.Failed(Error{"write: broken pipe"});
  // The callbacks were used up by the first failure, so this one reaches nobody.
  w.Failed(Error{"again"});
  EXPECT_EQ(told, (std::vector<std::string>{"a: write: broken pipe",
                                            "b: write: broken pipe"}));
  // Reset drops what an earlier request registered.
  w.OnWriteFailure([&](const Error&) { told.push_back("stale"); });
  w.Reset(false);
  w.Failed(Error{"x"});
  EXPECT_EQ(told.size(), 2u);
}

TEST(BufferedResponseTest, ResetAndReleaseLeaveNothingBehind) {
  const TempFile file("file");
  BufferedResponse w;
  w.Reset(false);
  w.Header().Set("X-First", "1");
  w.WriteHeader(201);
  ASSERT_TRUE(w.Write("first"));
  ASSERT_TRUE(w.WriteFile(file.Segment(0, 4)));
  // Sending first means there is a serialized head and used-up pieces to clear, not just unsent
  // ones.
  ASSERT_TRUE(Send(w));
  // The first round tests Reset alone after the 201 response; the second puts Release before it,
  // starting from the response the first round sent.
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "reset");
    if (release) {
      w.Release();
    }
    w.Reset(false);
    ASSERT_TRUE(w.Write("second"));
    const auto sent = Send(w);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 200);
    EXPECT_EQ(sent->header("X-First"), "");
    EXPECT_EQ(sent->body, "second");
  }
}

}  // namespace
}  // namespace orvanta::http
