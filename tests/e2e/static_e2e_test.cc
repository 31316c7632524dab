// The static file server over real sockets: the server binary runs in a
// temporary working directory and every request is raw HTTP on loopback.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "e2e/server_util.h"
#include "http/http_date.h"

namespace orvanta::test {
namespace {

// The size comes to 6291579 bytes. It is no multiple of 8, so the last random word in LargeContent
// is used in part, and the range tests below work out their expected offsets from it.
constexpr size_t kLargeSize = 6 * 1024 * 1024 + 123;

// LargeContent is deterministic pseudo-random bytes, so a misplaced or
// dropped chunk cannot go unnoticed.
std::string LargeContent() {
  // The seed is fixed and the standard defines this generator's output, so each run compares
  // against the same bytes.
  std::mt19937_64 rng(42);
  std::string out(kLargeSize, '\0');
  for (size_t i = 0; i < out.size(); i += 8) {
    const uint64_t v = rng();
    // Each word yields eight bytes, lowest first. The second bound cuts the last word short: it
    // starts at offset 6291576 and fills just 3 bytes, where a full eight would write past the end
    // of the string.
    for (size_t j = 0; j < 8 && i + j < out.size(); ++j) {
      out[i + j] = static_cast<char>(v >> (8 * j));
    }
  }
  return out;
}

// Checks the three headers by exact value. It is applied to a served file, to redirects and to
// failures, since a browser hides a cross-origin answer of whatever status from the calling page
// when the origin header is absent.
void ExpectCors(const HttpResponse& r) {
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"),
            "Content-Type, Authorization");
}

// All tests here share one server process, started before the first and deleted after the last.
// They may run in any order because none changes a served file: even the PUT and DELETE requests
// just read.
class StaticE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    large_ = new std::string(LargeContent());
    StartOptions opts;
    // The content of blob needs its explicit length, because a string built from a literal that
    // begins with a NUL byte would be empty.
    opts.files = {
        {"hello.txt", "hello, world\n"},
        {"letters.txt", "abcdefghijklmnopqrstuvwxyz"},
        {"a b.txt", "spaced"},
        {"sub/inner.txt", "inner"},
        {"site/index.html", "<h1>site</h1>"},
        {"blob", std::string("\x00\x01\x02", 3)},
        {"large.bin", *large_},
    };
    // Ownership passes to the static pointer, and TearDownTestSuite gives it back. When the start
    // fails the pointer is null, which SetUp turns into a failure of each test.
    server_ = ServerProcess::Start(std::move(opts)).release();
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete large_;
    large_ = nullptr;
  }

  // A fatal failure in SetUp keeps the test body from running, so the bodies may use server_
  // without a check of their own.
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  // The target is handed on as written, so percent escapes in it are left for the server to
  // decode.
  HttpResponse Get(
      std::string_view target,
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return request(server_->port(), "GET", target, "", std::move(headers));
  }

  static ServerProcess* server_;
  static std::string* large_;
};

ServerProcess* StaticE2ETest::server_ = nullptr;
std::string* StaticE2ETest::large_ = nullptr;

TEST_F(StaticE2ETest, ServesFileWithHeaders) {
  const HttpResponse r = Get("/hello.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello, world\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  // Twelve characters of text and the newline make 13.
  EXPECT_EQ(r.header("Content-Length"), "13");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  const std::string lastModified = r.header("Last-Modified");
  // The file was written when the suite started, so its date is not known here; it only has to
  // parse.
  EXPECT_TRUE(orvanta::http::ParseHttpDate(lastModified).has_value())
      << lastModified;
  ExpectCors(r);

  // The path is decoded before it names a file; content is sniffed.
  const HttpResponse spaced = Get("/a%20b.txt");
  EXPECT_EQ(spaced.status, 200);
  EXPECT_EQ(spaced.body, "spaced");
  const HttpResponse blob = Get("/blob");
  EXPECT_EQ(blob.status, 200);
  EXPECT_EQ(blob.header("Content-Type"), "application/octet-stream");
}

TEST_F(StaticE2ETest, HeadAndOtherMethods) {
  // HEAD then GET on one connection: had any body byte followed the HEAD
  // answer, the second response would not parse.
  auto conn = Connection::Open(server_->port());
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  ASSERT_TRUE(conn->Send("HEAD /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  // A HEAD answer announces the 13 bytes a GET would carry but sends none. The reader has to be
  // told, or it would take the start of the next answer for the body.
  auto head = conn->ReadResponse(milliseconds(5000), /*headResponse=*/true);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "13");
  EXPECT_EQ(head->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head->header("Accept-Ranges"), "bytes");
  EXPECT_EQ(head->body, "");
  ASSERT_TRUE(conn->Send("GET /letters.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = conn->ReadResponse();
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "abcdefghijklmnopqrstuvwxyz");

  // Method names are case-sensitive in HTTP, so "get" is not GET but just another method. All of
  // these are answered with the file, and the request body changes nothing.
  for (const char* method : {"POST", "PUT", "DELETE", "get"}) {
    SCOPED_TRACE(method);
    const HttpResponse r =
        request(server_->port(), method, "/hello.txt", "ignored body");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello, world\n");
  }
}

TEST_F(StaticE2ETest, RedirectsAndIndex) {
  struct Case {
    std::string target;
    std::string location;
  };
  // The locations are relative, and a client resolves them against the path it asked for. From
  // /sub, "sub/" leads to /sub/; from /sub/inner.txt/, "../inner.txt" leads to /sub/inner.txt. The
  // query has to survive the redirect.
  const Case cases[] = {
      {"/index.html", "./"},
      {"/site/index.html?v=2", "./?v=2"},
      {"/sub", "sub/"},
      {"/sub?x=1", "sub/?x=1"},
      {"/sub/inner.txt/", "../inner.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = Get(c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), c.location);
    ExpectCors(r);
  }
  // The directory's own address answers with the index page directly. Since /site/index.html
  // redirects here, a redirect back would loop.
  const HttpResponse site = Get("/site/");
  EXPECT_EQ(site.status, 200);
  EXPECT_EQ(site.body, "<h1>site</h1>");
  EXPECT_EQ(site.header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(StaticE2ETest, RootListing) {
  const HttpResponse r = Get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  // The root has no index.html, so it is listed. Just the start and the end of the list are
  // compared; another entry that sorts between blob and site/ does not fail the test.
  EXPECT_NE(r.body.find("<pre>\n<a href=\"a%20b.txt\">a b.txt</a>\n"
                        "<a href=\"blob\">blob</a>\n"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("<a href=\"site/\">site/</a>\n"
                        "<a href=\"sub/\">sub/</a>\n</pre>\n"),
            std::string::npos)
      << r.body;
}

TEST_F(StaticE2ETest, LargeFileStreamedWhole) {
  const HttpResponse r = Get("/large.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(kLargeSize));
  ASSERT_EQ(r.body.size(), kLargeSize);
  // Comparing inside EXPECT_TRUE keeps six megabytes of binary data out of the failure message.
  EXPECT_TRUE(r.body == *large_);
}

TEST_F(StaticE2ETest, RangesOverLargeFile) {
  const std::string size = std::to_string(kLargeSize);
  // Both ends of a range count, so 3000000-3999999 is exactly 1000000 bytes.
  const HttpResponse mid =
      Get("/large.bin", {{"Range", "bytes=3000000-3999999"}});
  EXPECT_EQ(mid.status, 206);
  EXPECT_EQ(mid.header("Content-Range"), "bytes 3000000-3999999/" + size);
  EXPECT_EQ(mid.header("Content-Length"), "1000000");
  EXPECT_TRUE(mid.body == large_->substr(3000000, 1000000));

  // A range without a start asks for the end of the file: the last 100 bytes are 6291479-6291578
  // of 6291579.
  const HttpResponse tail = Get("/large.bin", {{"Range", "bytes=-100"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.header("Content-Range"),
            "bytes " + std::to_string(kLargeSize - 100) + "-" +
                std::to_string(kLargeSize - 1) + "/" + size);
  EXPECT_TRUE(tail.body == large_->substr(kLargeSize - 100));

  const HttpResponse multi = Get("/large.bin", {{"Range", "bytes=0-9,-5"}});
  EXPECT_EQ(multi.status, 206);
  const std::string type = multi.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  // The boundary is chosen by the server, so it is read from the header first and the whole
  // expected body is then built around it.
  const std::string b = type.substr(prefix.size());
  const std::string partType = "\r\nContent-Type: application/octet-stream\r\n";
  EXPECT_EQ(multi.body,
            "--" + b + partType + "Content-Range: bytes 0-9/" + size +
                "\r\n\r\n" + large_->substr(0, 10) + "\r\n--" + b + partType +
                "Content-Range: bytes " + std::to_string(kLargeSize - 5) + "-" +
                std::to_string(kLargeSize - 1) + "/" + size + "\r\n\r\n" +
                large_->substr(kLargeSize - 5) + "\r\n--" + b + "--\r\n");
  EXPECT_EQ(multi.header("Content-Length"), std::to_string(multi.body.size()));

  // The last valid offset is the size less one. A range that starts at the size itself holds no
  // byte and gets 416, with the size in Content-Range so that the client can ask again.
  const HttpResponse bad =
      Get("/large.bin", {{"Range", "bytes=" + size + "-"}});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.header("Content-Range"), "bytes */" + size);
  EXPECT_EQ(bad.body, "416 Range Not Satisfiable\n");
}

TEST_F(StaticE2ETest, Conditionals) {
  const std::string lastModified = Get("/letters.txt").header("Last-Modified");
  // Without a date the next request would carry an empty If-Modified-Since and prove nothing.
  ASSERT_FALSE(lastModified.empty());
  const HttpResponse notModified =
      Get("/letters.txt", {{"If-Modified-Since", lastModified}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  EXPECT_FALSE(notModified.hasHeader("Content-Type"));
  EXPECT_FALSE(notModified.hasHeader("Content-Length"));
  EXPECT_EQ(notModified.header("Last-Modified"), lastModified);

  // If-Match with a named tag fails because the server sends no entity tag that could match it.
  const HttpResponse failed = request(server_->port(), "PUT", "/letters.txt",
                                      "", {{"If-Match", "\"v1\""}});
  EXPECT_EQ(failed.status, 412);
  EXPECT_EQ(failed.body, "");

  // The If-Range date is not the file's, so the part the client holds is out of date: the range is
  // dropped and the whole file sent.
  const HttpResponse stale = Get(
      "/letters.txt",
      {{"Range", "bytes=0-2"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "abcdefghijklmnopqrstuvwxyz");
}

TEST_F(StaticE2ETest, FailuresArePlainTextWithCors) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The escape %00 decodes to a NUL byte. A path cut there would name hello.txt, which exists, so
  // the 404 shows that the whole name counts.
  const Case cases[] = {
      {"/missing.txt", 404, "404 page not found\n"},
      {"/api/verify", 404, "404 page not found\n"},
      {"/hello.txt%00.png", 404, "404 page not found\n"},
      {"/sub/inner.txt/deeper", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    ExpectCors(r);
  }
  // The access log records the failure.
  ASSERT_TRUE(server_->waitForLog("GET /missing.txt "));
  bool logged = false;
  for (const std::string& line : server_->logLines()) {
    if (line.find("GET /missing.txt ") != std::string::npos &&
        line.find(" 404 ") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged) << server_->logText();
}

// Escapes that spell ".." are cleaned by the router; nothing above the
// working directory is reached, even after following the redirect.
TEST_F(StaticE2ETest, NeverLeavesRoot) {
  // The escapes decode to "..", and the surplus ones stop at the root, which leaves /etc/passwd.
  // That path is looked up under the working directory, where there is no such file.
  const HttpResponse r = Get("/%2e%2e/%2e%2e/etc/passwd");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/etc/passwd");
  EXPECT_EQ(Get("/etc/passwd").status, 404);
  // Here the slashes are escaped as well: the path decodes to /sub/../../hello.txt and is cleaned
  // to /hello.txt.
  const HttpResponse raw = Get("/sub/..%2f..%2fhello.txt");
  EXPECT_EQ(raw.status, 301);
  EXPECT_EQ(raw.header("Location"), "/hello.txt");
}

}  // namespace
}  // namespace orvanta::test
