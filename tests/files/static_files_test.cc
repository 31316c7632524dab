/*
 * Drives the handler that FileServer returns, in this process and without sockets, against a fresh
 * temporary directory for each test. Handle builds a request and leaves the response unsent; Do
 * and Get go on to send it, and the checks read the status, headers and body that came out. The
 * split lets a test change a file or count descriptors between handling and sending. Files get a
 * fixed modification time, so dates can be compared as text. Tests about kept files replace
 * handler_ with one that has other cache limits, and permission tests run as root move the request
 * into a forked child.
 */
#include "files/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/sent_response.h"

namespace orvanta::files {
namespace {

using namespace std::string_literals;

constexpr int64_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// The same instant as kMtime, in the form the headers use. kBefore and kAfter lie one second to
// either side, the smallest step an HTTP date can express.
constexpr char kLastModified[] = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr char kBefore[] = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr char kAfter[] = "Sun, 06 Nov 1994 08:49:38 GMT";
constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
constexpr char kText[] = "text/plain; charset=utf-8";

struct Header {
  std::string name;
  std::string value;
};

// CountOpenFds counts the descriptors this process holds.
int CountOpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  // The count takes in the "." and ".." entries and the descriptor that opendir itself holds. That
  // surplus is the same each time, so only the difference between two counts has a meaning.
  while (d != nullptr && ::readdir(d) != nullptr) {
    ++n;
  }
  if (d != nullptr) {
    ::closedir(d);
  }
  return n;
}

// Each test gets its own directory and handler, so tests may freely edit, replace and remove
// files. The request's parts are kept as members because the request points into them.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so it needs a string it may
    // change, and root_ is copied only afterwards.
    std::string tmpl = ::testing::TempDir() + "orvanta-static-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
    root_ = tmpl;
    // The default limits apply here. Files from Put count as just changed in spite of their old
    // modification time, because setting that time moves the change time to now; so they are read
    // from disk, not kept.
    handler_ = FileServer(root_ + "/");
    Put("hello.txt", "hello, world\n");
    Put("letters.txt", kLetters);
    Put("index.html", "<p>root index</p>\n");
    ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
    Put("sub/inner.txt", "inner");
  }

  // Symbolic links are removed themselves and not followed, so the links to /dev/null and to
  // themselves do no harm here.
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  // Put writes a file and sets its modification time to kMtime and half a
  // second, so that whole-second comparisons are exercised.
  void Put(const std::string& rel, const std::string& content) {
    {
      // The inner block closes the stream before SetMtime runs. Otherwise the buffered bytes would
      // be written on closing, after the time was set, and the file would carry the current time.
      // Opening an existing file this way truncates it in place, so it stays the same inode.
      std::ofstream out(Path(rel), std::ios::binary);
      out << content;
      ASSERT_TRUE(out.good()) << rel;
    }
    SetMtime(rel);
  }

  void SetMtime(const std::string& rel) {
    // The first entry is the access time and the second the modification time. The flag makes a
    // link's own time change rather than its target's.
    const timespec times[2] = {{kMtime, 500000000}, {kMtime, 500000000}};
    ASSERT_EQ(
        ::utimensat(AT_FDCWD, Path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
        << rel;
  }

  // Handle runs the file server on a request into a BufferedResponse, made
  // ready as the session makes it; the answer is not sent yet.
  std::unique_ptr<http::BufferedResponse> Handle(
      std::string method, std::string path, std::string query = "",
      std::vector<Header> headers = {}) {
    method_ = std::move(method);
    query_ = std::move(query);
    // The fields are shared by all requests of a test, so those of the request before have to go
    // first.
    fields_.Clear();
    for (const Header& h : headers) {
      fields_.Add(h.name, h.value);
    }
    http::Request r;
    r.method = method_;
    r.path = std::move(path);
    r.query = query_;
    // An empty query stands for a target without a "?", so this helper cannot express a "?" with
    // nothing after it.
    r.hasQuery = !query_.empty();
    r.headers = &fields_;
    auto w = std::make_unique<http::BufferedResponse>();
    // The response has to know before the handler runs whether it answers a HEAD, whose body is
    // left out while its length is kept.
    w->Reset(r.method == "HEAD");
    handler_(*w, r);
    return w;
  }

  // Do handles a request and sends the answer as the session would. With
  // `fromFile`, it also says whether the answer held a file open until it
  // was sent (rather than bytes kept in memory).
  std::unique_ptr<http::SentResponse> Do(std::string method, std::string path,
                                         std::string query = "",
                                         std::vector<Header> headers = {},
                                         bool* fromFile = nullptr) {
    // Counted before the request and again before sending, while the response still exists. One
    // more descriptor then means that the response holds the file open; an unchanged count means
    // that the body, if there is one, is in memory.
    const int before = CountOpenFds();
    auto w = Handle(std::move(method), std::move(path), std::move(query),
                    std::move(headers));
    if (fromFile != nullptr) {
      *fromFile = CountOpenFds() > before;
    }
    // A failed send is reported and an empty response returned in its place, so the caller's
    // checks fail in turn instead of reading a missing value.
    auto sent = http::Send(*w);
    EXPECT_TRUE(sent) << sent.error().message;
    return std::make_unique<http::SentResponse>(
        sent.value_or(http::SentResponse{}));
  }

  std::unique_ptr<http::SentResponse> Get(std::string path,
                                          std::vector<Header> headers = {}) {
    return Do("GET", std::move(path), "", std::move(headers));
  }

  std::string root_;
  // Tests that need other cache limits assign a new server here, which starts with nothing of the
  // old one's settings.
  http::RequestHandler handler_;
  std::string method_;
  std::string query_;
  // The request in Handle holds a pointer to this map, so it must outlive the call to the handler.
  http::HeaderMap fields_;
};

// ExpectError checks a whole plain-text failure answer.
void ExpectError(const http::SentResponse& w, int status,
                 const std::string& body) {
  // Last-Modified has to be absent, since the answer is about the failure and not about a file; an
  // absent header reads as an empty string.
  EXPECT_EQ(w.status, status);
  EXPECT_EQ(w.body, body);
  EXPECT_EQ(w.header("Content-Type"), kText);
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.header("Last-Modified"), "");
}

TEST_F(FileServerTest, ServesFileStreamedWithMetadata) {
  auto w = Get("/hello.txt");
  EXPECT_EQ(w->status, 200);
  EXPECT_EQ(w->body, "hello, world\n");
  EXPECT_EQ(w->header("Content-Type"), kText);
  // The file's time has an extra half second, which an HTTP date cannot carry; it is cut off, not
  // rounded up.
  EXPECT_EQ(w->header("Last-Modified"), kLastModified);
  EXPECT_EQ(w->header("Accept-Ranges"), "bytes");
  // The nosniff header goes with the plain-text failures (see ExpectError), not with a file that
  // is served.
  EXPECT_EQ(w->header("X-Content-Type-Options"), "");
  EXPECT_EQ(w->header("Content-Length"), "13");
}

TEST_F(FileServerTest, FileReadWhileSentAndClosedAfter) {
  const int before = CountOpenFds();
  auto w = Handle("GET", "/hello.txt");
  // The response holds the open file, not a copy of its bytes: a change
  // made before the answer is sent is what the client gets.
  EXPECT_EQ(CountOpenFds(), before + 1);
  // Put rewrites the same inode, so the descriptor already open sees the new bytes. They are 13
  // again, which keeps the length of the answer right. A file renamed over this one would not be
  // seen.
  Put("hello.txt", "HELLO, WORLD\n");
  const auto sent = http::Send(*w);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->body, "HELLO, WORLD\n");
  // The descriptor is closed once the response drops it.
  w.reset();
  EXPECT_EQ(CountOpenFds(), before);
}

TEST_F(FileServerTest, EveryMethodServedAlike) {
  const auto get = Get("/hello.txt");
  // "get" in lower case and the made-up BREW show that the handler has no list of known methods:
  // whatever is not HEAD gets the full body.
  for (const char* method :
       {"HEAD", "POST", "PUT", "DELETE", "PATCH", "get", "BREW"}) {
    SCOPED_TRACE(method);
    const auto w = Do(method, "/hello.txt");
    EXPECT_EQ(w->status, get->status);
    // A HEAD answer has the length of the body it does not carry.
    EXPECT_EQ(w->body, std::string(method) == "HEAD" ? "" : get->body);
    EXPECT_EQ(w->header("Content-Length"), get->header("Content-Length"));
    EXPECT_EQ(w->header("Content-Type"), get->header("Content-Type"));
    EXPECT_EQ(w->header("Last-Modified"), get->header("Last-Modified"));
  }
}

TEST_F(FileServerTest, EmptyFile) {
  Put("empty", "");
  const auto w = Get("/empty");
  EXPECT_EQ(w->status, 200);
  EXPECT_EQ(w->body, "");
  // Neither the name nor the content tells a type, and sniffing no bytes at all gives plain text.
  EXPECT_EQ(w->header("Content-Type"), kText);
}

TEST_F(FileServerTest, Redirects) {
  ASSERT_EQ(::mkdir(Path("sub/deeper").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("we?ird #dir").c_str(), 0755), 0);
  Put("a:b.txt", "colon");
  struct Case {
    std::string path;
    std::string query;
    std::string location;
  };
  // The paths are already decoded, as the handler receives them. Each location names just the last
  // segment, escaped again: a bare "?" or "#" would begin a query or fragment, and a colon could
  // be read as the end of a scheme. The query is appended as it came. A path ending in /index.html
  // is redirected without a look at the disk, so even /missing/index.html gets "./".
  const Case cases[] = {
      {"/index.html", "", "./"},
      {"/index.html", "a=1&b", "./?a=1&b"},
      {"/sub/index.html", "", "./"},
      {"/missing/index.html", "", "./"},
      {"/sub", "", "sub/"},
      {"/sub", "x=1", "sub/?x=1"},
      {"/sub/deeper", "", "deeper/"},
      {"/we?ird #dir", "", "we%3Fird%20%23dir/"},
      {"/hello.txt/", "", "../hello.txt"},
      {"/sub/inner.txt/", "q", "../inner.txt?q"},
      {"/a:b.txt/", "", "../a%3Ab.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    const auto w = Do("GET", c.path, c.query);
    EXPECT_EQ(w->status, 301);
    EXPECT_EQ(w->header("Location"), c.location);
    EXPECT_EQ(w->body, "");
  }
}

TEST_F(FileServerTest, DirectoryServedThroughIndex) {
  ASSERT_EQ(::mkdir(Path("site").c_str(), 0755), 0);
  Put("site/index.html", "<h1>site</h1>");
  // An index.html that is itself a directory is no index page.
  ASSERT_EQ(::mkdir(Path("odd").c_str(), 0755), 0);
  // A lookup that accepted whatever carries the name index.html would try to serve this directory
  // as a page.
  ASSERT_EQ(::mkdir(Path("odd/index.html").c_str(), 0755), 0);
  struct Case {
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"/", "<p>root index</p>\n"},
      {"/site/", "<h1>site</h1>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto w = Get(c.path);
    EXPECT_EQ(w->status, 200);
    EXPECT_EQ(w->body, c.body);
    EXPECT_EQ(w->header("Content-Type"), "text/html; charset=utf-8");
    // The date is the index page's, set by Put. The directory itself changed only a moment ago,
    // when the page was created in it.
    EXPECT_EQ(w->header("Last-Modified"), kLastModified);
  }
  // Without a usable index page the directory is listed, and index.html shows up as a subdirectory
  // with a final slash.
  const auto odd = Get("/odd/");
  EXPECT_EQ(odd->status, 200);
  EXPECT_NE(odd->body.find("<a href=\"index.html/\">index.html/</a>"),
            std::string::npos)
      << odd->body;
}

TEST_F(FileServerTest, ListingSortedAndEscaped) {
  ASSERT_EQ(::mkdir(Path("list").c_str(), 0755), 0);
  // The names cover what can go wrong in a link or in HTML: spaces, percent signs, question marks,
  // quotes, angle brackets, an ampersand and bytes beyond ASCII.
  for (const char* name : {"b.txt", "a b&c<.txt", "100%.txt", "?.txt", "Z",
                           "\xC3\xA9t\xC3\xA9.txt", "q\"'>.txt", ".hidden"}) {
    Put("list/"s + name, "x");
  }
  ASSERT_EQ(::mkdir(Path("list/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("list/dir").c_str(), 0755), 0);
  // A link is listed as what it leads to, so this one gets a slash like a directory. The broken
  // one has no target to ask and is listed by its plain name.
  ASSERT_EQ(::symlink("dir", Path("list/link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", Path("list/broken").c_str()), 0);
  // This has to follow the creation of all entries, because each new entry sets the directory's
  // modification time to now.
  SetMtime("list");

  const auto w = Get("/list/");
  EXPECT_EQ(w->status, 200);
  EXPECT_EQ(w->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w->header("Last-Modified"), kLastModified);
  // Names sort by their bytes: "." comes before digits, capitals before small letters, and the
  // UTF-8 name last. The slash takes no part in the order, or "a/" would come after "a b&c<.txt",
  // as a space sorts before a slash. Each name is escaped twice over, by percent signs in the link
  // and by HTML entities in the text, so "&" appears as %26 and as &amp;.
  EXPECT_EQ(w->body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"100%25.txt\">100%.txt</a>\n"
            "<a href=\"%3F.txt\">?.txt</a>\n"
            "<a href=\"Z\">Z</a>\n"
            "<a href=\"a/\">a/</a>\n"
            "<a href=\"a%20b%26c%3C.txt\">a b&amp;c&lt;.txt</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"broken\">broken</a>\n"
            "<a href=\"dir/\">dir/</a>\n"
            "<a href=\"link/\">link/</a>\n"
            "<a href=\"q%22%27%3E.txt\">q&#34;&#39;&gt;.txt</a>\n"
            "<a href=\"%C3%A9t%C3%A9.txt\">\xC3\xA9t\xC3\xA9.txt</a>\n"
            "</pre>\n");

  // An empty directory lists nothing; the listing answers If-Modified-Since.
  ASSERT_EQ(::mkdir(Path("list/dir/e").c_str(), 0755), 0);
  SetMtime("list/dir/e");
  EXPECT_EQ(Get("/list/dir/e/")->body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n</pre>\n");
  // The date of list/ still holds: making list/dir/e changed the time of list/dir, not of its
  // parent.
  const auto cached = Get("/list/", {{"If-Modified-Since", kLastModified}});
  EXPECT_EQ(cached->status, 304);
  EXPECT_EQ(cached->body, "");
}

TEST_F(FileServerTest, ContentTypes) {
  const std::string png = "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s;
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  // Names with a known extension take their type from it in either case and even when the file is
  // empty, as STYLE.CSS shows. The sniffed names have no extension, and .dat is not a known one,
  // so for those the content decides. In the last case the NUL is byte 513, just out of reach.
  const Case cases[] = {
      {"page.html", "plain words", "text/html; charset=utf-8"},
      {"STYLE.CSS", "", "text/css; charset=utf-8"},
      {"app.js", "", "text/javascript; charset=utf-8"},
      {"data.json", "{}", "application/json"},
      // The extension wins over the content.
      {"fake.png", "<html>", "image/png"},
      {"sniffed-html", "\n  <!DOCTYPE html><title>x</title>",
       "text/html; charset=utf-8"},
      {"sniffed-png", png, "image/png"},
      {"sniffed-pdf", "%PDF-1.4", "application/pdf"},
      {"sniffed-binary", "ab\x00\x01"s, "application/octet-stream"},
      {"sniffed-text", "just words", kText},
      // Only the first 512 bytes are looked at.
      {"late-binary.dat", std::string(512, 'a') + '\x00', kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.name, c.content);
    const auto w = Get("/" + c.name);
    EXPECT_EQ(w->status, 200);
    EXPECT_EQ(w->header("Content-Type"), c.want);
    // The bytes looked at for the type must still be part of the body: sniffing may not use up the
    // start of the file.
    EXPECT_EQ(w->body, c.content);
  }
}

// One request for letters.txt and the status its headers should lead to.
struct Conditional {
  std::string name;
  std::string method;
  std::vector<Header> headers;
  int status;
};

TEST_F(FileServerTest, ConditionalRequests) {
  // The file's time is half a second past kLastModified, so an exact comparison would find the
  // file newer than its own date and never answer 304. Headers with an unreadable date are passed
  // over. An If-None-Match that does not match still switches If-Modified-Since off, and a "*"
  // inside a quoted tag is no wildcard. A match gives 304 for GET and HEAD but 412 for other
  // methods.
  const Conditional cases[] = {
      {"none", "GET", {}, 200},
      // If-Modified-Since, at one-second precision (the file has .5s).
      {"ims equal", "GET", {{"If-Modified-Since", kLastModified}}, 304},
      {"ims later", "GET", {{"If-Modified-Since", kAfter}}, 304},
      {"ims earlier", "GET", {{"If-Modified-Since", kBefore}}, 200},
      {"ims rfc850",
       "GET",
       {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}},
       304},
      {"ims invalid", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"ims head", "HEAD", {{"If-Modified-Since", kLastModified}}, 304},
      {"ims ignored on post",
       "POST",
       {{"If-Modified-Since", kLastModified}},
       200},
      // If-None-Match: only "*" matches, since we send no entity tag.
      {"inm star", "GET", {{"If-None-Match", "*"}}, 304},
      {"inm star head", "HEAD", {{"If-None-Match", "*"}}, 304},
      {"inm star post", "POST", {{"If-None-Match", "*"}}, 412},
      {"inm star in list", "GET", {{"If-None-Match", "W/\"x\", *"}}, 304},
      {"inm tag", "GET", {{"If-None-Match", "\"abc\""}}, 200},
      {"inm quoted star", "GET", {{"If-None-Match", "\"*\""}}, 200},
      {"inm star inside weak tag",
       "GET",
       {{"If-None-Match", "W/\"x,*,\""}},
       200},
      {"inm empty", "GET", {{"If-None-Match", ""}}, 200},
      {"inm tag disables ims",
       "GET",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kLastModified}},
       200},
      // If-Match and If-Unmodified-Since.
      {"im star", "PUT", {{"If-Match", "*"}}, 200},
      {"im tag", "GET", {{"If-Match", "\"abc\""}}, 412},
      {"im malformed", "GET", {{"If-Match", "abc"}}, 412},
      {"ius equal", "GET", {{"If-Unmodified-Since", kLastModified}}, 200},
      {"ius earlier", "POST", {{"If-Unmodified-Since", kBefore}}, 412},
      {"ius invalid", "GET", {{"If-Unmodified-Since", "soon"}}, 200},
      // Precedence (RFC 9110 section 13.2.2).
      {"im over ius",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}},
       200},
      {"im before inm",
       "GET",
       {{"If-Match", "\"x\""}, {"If-None-Match", "*"}},
       412},
      {"ius before ims",
       "GET",
       {{"If-Unmodified-Since", kBefore}, {"If-Modified-Since", kAfter}},
       412},
      {"ius then ims",
       "GET",
       {{"If-Unmodified-Since", kLastModified},
        {"If-Modified-Since", kLastModified}},
       304},
      {"conditional before range",
       "GET",
       {{"If-None-Match", "*"}, {"Range", "bytes=0-1"}},
       304},
  };
  for (const Conditional& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = Do(c.method, "/letters.txt", "", c.headers);
    EXPECT_EQ(w->status, c.status);
    // Checked for each status: the 304 and 412 answers carry the date too.
    EXPECT_EQ(w->header("Last-Modified"), kLastModified);
    if (c.status == 200) {
      EXPECT_EQ(w->body, kLetters);
    } else {
      // The handler may not leave behind headers that describe a body once a condition has decided
      // that none is sent.
      EXPECT_EQ(w->body, "");
      EXPECT_EQ(w->header("Content-Type"), "");
      EXPECT_EQ(w->header("Content-Range"), "");
    }
  }
}

// A request for the 26 letters and the answer expected for its Range header.
struct RangeCase {
  std::string name;
  std::string method;
  std::vector<Header> headers;
  int status;
  // Empty means that the header must be absent, as for a whole file sent with 200.
  std::string contentRange;
  std::string body;
};

TEST_F(FileServerTest, SingleRanges) {
  const std::string unsatisfiable = "416 Range Not Satisfiable\n";
  // The ends count from 0, so the last valid offset is 25, "bytes=24-100" is cut to 24-25, and 26
  // is already past the end. The overlapping pair asks for 21 + 21 = 42 bytes of 26 and gets the
  // whole file. An If-Range that does not match, or that names a tag the server never sent, also
  // turns the range off instead of failing the request.
  const RangeCase cases[] = {
      {"first last",
       "GET",
       {{"Range", "bytes=0-4"}},
       206,
       "bytes 0-4/26",
       "abcde"},
      {"suffix", "GET", {{"Range", "bytes=-3"}}, 206, "bytes 23-25/26", "xyz"},
      {"open",
       "GET",
       {{"Range", "bytes=20-"}},
       206,
       "bytes 20-25/26",
       "uvwxyz"},
      {"clamped",
       "GET",
       {{"Range", "bytes=24-100"}},
       206,
       "bytes 24-25/26",
       "yz"},
      {"whole as range",
       "GET",
       {{"Range", "bytes=0-"}},
       206,
       "bytes 0-25/26",
       kLetters},
      {"head", "HEAD", {{"Range", "bytes=1-2"}}, 206, "bytes 1-2/26", "bc"},
      {"past end",
       "GET",
       {{"Range", "bytes=26-"}},
       416,
       "bytes */26",
       unsatisfiable},
      {"malformed",
       "GET",
       {{"Range", "bytes=x-y"}},
       416,
       "bytes */26",
       unsatisfiable},
      {"reversed",
       "GET",
       {{"Range", "bytes=5-1"}},
       416,
       "bytes */26",
       unsatisfiable},
      {"other unit", "GET", {{"Range", "lines=1-2"}}, 200, "", kLetters},
      {"post ignores range",
       "POST",
       {{"Range", "bytes=0-4"}},
       200,
       "",
       kLetters},
      {"overlapping beyond size",
       "GET",
       {{"Range", "bytes=0-20,5-25"}},
       200,
       "",
       kLetters},
      {"if-range date matches",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", kLastModified}},
       206,
       "bytes 0-1/26",
       "ab"},
      {"if-range date differs",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", kBefore}},
       200,
       "",
       kLetters},
      {"if-range entity tag",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}},
       200,
       "",
       kLetters},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = Do(c.method, "/letters.txt", "", c.headers);
    EXPECT_EQ(w->status, c.status);
    EXPECT_EQ(w->header("Content-Range"), c.contentRange);
    // c.body is what GET carries; HEAD carries none, with the same length.
    EXPECT_EQ(w->body, c.method == "HEAD" ? "" : c.body);
    // For the HEAD case this is the length of the range, 2, and not that of the file.
    EXPECT_EQ(w->header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(w->header("Accept-Ranges"), "bytes");
    if (c.status == 416) {
      EXPECT_EQ(w->header("Content-Type"), kText);
      EXPECT_EQ(w->header("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(w->header("Content-Type"), kText);
    }
  }
}

TEST_F(FileServerTest, MultipleRangesAsMultipart) {
  // The ranges are out of order on purpose: the parts have to come back as asked for, with 24-25
  // before 10-10, and the space after the comma is allowed.
  auto handled =
      Handle("GET", "/letters.txt", "", {{"Range", "bytes=0-1, -2,10-10"}});
  // The part bytes come from the file as it is sent, not from memory: a
  // change made before sending shows in every part.
  Put("letters.txt", "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  auto sent = http::Send(*handled);
  ASSERT_TRUE(sent) << sent.error().message;
  const auto w = &*sent;
  EXPECT_EQ(w->status, 206);
  // With several ranges each part states its own Content-Range, so the answer as a whole has none.
  EXPECT_EQ(w->header("Content-Range"), "");
  const std::string type = w->header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // Fatal, since the text after the prefix is used as the boundary in all that follows.
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  const std::string boundary = type.substr(prefix.size());
  ASSERT_FALSE(boundary.empty());
  const std::string part = "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  EXPECT_EQ(w->body, "--" + boundary + part +
                         "Content-Range: bytes 0-1/26\r\n\r\nAB"
                         "\r\n--" +
                         boundary + part +
                         "Content-Range: bytes 24-25/26\r\n\r\nYZ"
                         "\r\n--" +
                         boundary + part +
                         "Content-Range: bytes 10-10/26\r\n\r\nK"
                         "\r\n--" +
                         boundary + "--\r\n");
  // The length covers the boundary lines and part headers as well, not just the 5 bytes asked for.
  EXPECT_EQ(w->header("Content-Length"), std::to_string(w->body.size()));
  // A fresh boundary each time, so file content cannot forge one.
  const auto again = Get("/letters.txt", {{"Range", "bytes=0-1,3-4"}});
  EXPECT_NE(again->header("Content-Type"), type);
}

TEST_F(FileServerTest, Failures) {
  // A link to itself can never be resolved. The system reports that as an error of its own, which
  // is answered with 500 and not as a missing file.
  ASSERT_EQ(::symlink("loop", Path("loop").c_str()), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none here; a server that
  // did so would hang this test.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  // Linking to a device gives one to ask for without the root rights that creating a device node
  // takes.
  ASSERT_EQ(::symlink("/dev/null", Path("device").c_str()), 0);
  const std::string notFound = "404 page not found\n";
  struct Case {
    std::string name;
    std::string path;
    int status;
    std::string body;
  };
  // The s suffix keeps the NUL byte in the path; without it the case would ask for hello.txt,
  // which exists. A single name of 5000 characters is longer than the file system allows and
  // counts as missing. A path with ".." is refused with 400 here, because this test calls the
  // handler directly, with no router in front to clean the path.
  const Case cases[] = {
      {"missing", "/nope.txt", 404, notFound},
      {"missing dir", "/nope/", 404, notFound},
      {"below a file", "/hello.txt/more", 404, notFound},
      {"nul byte", "/hello.txt\0.png"s, 404, notFound},
      {"name too long", "/" + std::string(5000, 'a'), 404, notFound},
      {"dot dot", "/sub/../hello.txt", 400, "400 Bad Request\n"},
      {"not rooted", "hello.txt", 400, "400 Bad Request\n"},
      {"symlink loop", "/loop", 500, "500 Internal Server Error\n"},
      {"fifo", "/fifo", 403, "403 Forbidden\n"},
      {"device", "/device", 403, "403 Forbidden\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = Get(c.path);
    ExpectError(*w, c.status, c.body);
  }
}

// AsNobody runs `f` in a child process that gave up root first, for a file
// that root could read whatever its permissions; it returns what `f`
// returned, or nothing when root could not be given up.
std::optional<std::string> AsNobody(const std::function<std::string()>& f) {
  // The pipe carries the result back, since the child has its own copy of memory and nothing it
  // stores is visible to the parent.
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The order matters: the groups have to go while the process is still root, because after
    // setuid it may no longer change them. Dropping the user alone would leave root's groups,
    // which might still allow the read. Status 77 tells the parent that root could not be given
    // up. The child leaves through _exit in all cases, so it never returns into the test or runs
    // the fixture's clean-up.
    const gid_t nogroup = 65534;
    if (::setgroups(1, &nogroup) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0) {
      ::_exit(77);
    }
    const std::string out = f();
    // A short write counts as a failure and shows up as status 1 in the parent.
    const bool ok = ::write(fds[1], out.data(), out.size()) ==
                    static_cast<ssize_t>(out.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  // The loop ends when no write end is left open, which is why the parent closes its own first.
  // Reading comes before waiting, or a child with more output than the pipe holds would block
  // while the parent waited for it. After a failed fork there is no writer, and the loop ends at
  // once.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 77) {
    return std::nullopt;
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  return got;
}

// Summary writes the status and the parts of a plain-text answer.
std::string Summary(const http::SentResponse& w) {
  // One string holds all that matters, so it fits through the pipe in AsNobody and the parent can
  // compare it in one step.
  return std::to_string(w.status) + "|" + w.header("Content-Type") + "|" +
         w.header("X-Content-Type-Options") + "|" + w.body;
}

// A file the process may not read gives 403. Root reads anything, so when
// running as root the request runs in a child that gave up root first.
TEST_F(FileServerTest, UnreadableFileForbidden) {
  Put("secret.txt", "secret");
  ASSERT_EQ(::chmod(Path("secret.txt").c_str(), 0), 0);
  // mkdtemp makes the directory accessible to its owner only. Without this the child would be
  // stopped at the directory, and the 403 would say nothing about the file's own permissions.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  if (::geteuid() != 0) {
    ExpectError(*Get("/secret.txt"), 403, "403 Forbidden\n");
    return;
  }
  // The comparison is left to the parent: a failed expectation in the child would be recorded in
  // the child's memory and lost with it.
  const auto got = AsNobody([&] { return Summary(*Get("/secret.txt")); });
  if (!got) {
    GTEST_SKIP() << "cannot drop root privileges to provoke EACCES";
  }
  EXPECT_EQ(*got, "403|text/plain; charset=utf-8|nosniff|403 Forbidden\n");
}

// Without the wait for a file to settle, so that files just written are kept.
constexpr FileCacheLimits kKeepAtOnce{.settle = std::chrono::seconds(0)};

// Answers from kept bytes are the answers read from disk, header for header,
// and the kept ones are sent from memory rather than from the file.
TEST_F(FileServerTest, KeptFilesAnswerAsFromDisk) {
  // The name has no extension, so the type comes from the PNG signature. It has to come out the
  // same when the bytes are kept.
  Put("noext", "\x89PNG\r\n\x1a\n0000");
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::vector<Header> headers;
    bool kept;  // a body that comes from the file
  };
  // The cases marked false send no bytes of a file: errors, redirects, a listing, and conditions
  // that leave the body out. For those just the answer is compared, not where it came from.
  const std::vector<Case> cases = {
      {"whole", "GET", "/hello.txt", {}, true},
      {"head", "HEAD", "/hello.txt", {}, true},
      {"post", "POST", "/hello.txt", {}, true},
      {"index page", "GET", "/", {}, true},
      {"sniffed type", "GET", "/noext", {}, true},
      {"range", "GET", "/letters.txt", {{"Range", "bytes=0-4"}}, true},
      {"suffix range", "GET", "/letters.txt", {{"Range", "bytes=-3"}}, true},
      {"multipart", "GET", "/letters.txt", {{"Range", "bytes=0-1,-2"}}, true},
      {"unsatisfiable", "GET", "/letters.txt", {{"Range", "bytes=26-"}}, false},
      {"stale If-Range",
       "GET",
       "/letters.txt",
       {{"Range", "bytes=0-1"}, {"If-Range", kBefore}},
       true},
      {"not modified",
       "GET",
       "/hello.txt",
       {{"If-Modified-Since", kLastModified}},
       false},
      {"precondition failed",
       "GET",
       "/hello.txt",
       {{"If-Unmodified-Since", kBefore}},
       false},
      {"listing", "GET", "/sub/", {}, false},
      {"file with a final slash", "GET", "/hello.txt/", {}, false},
      {"directory without one", "GET", "/sub", {}, false},
      {"missing", "GET", "/nope", {}, false},
  };
  // The multipart boundary is random: compare with it replaced.
  const auto answer = [](const http::SentResponse& w) {
    std::string type = w.header("Content-Type");
    std::string body = w.body;
    const size_t at = type.find("boundary=");
    if (at != std::string::npos) {
      // The 9 is the length of "boundary=". What follows is the random part, which is replaced by
      // "B" in the header and wherever it occurs in the body.
      const std::string boundary = type.substr(at + 9);
      type = type.substr(0, at + 9) + "B";
      std::string plain;
      size_t from = 0;
      // Copies the text before each match and puts "B" for the match itself; from then points past
      // it. What is left after the last match is added below.
      for (size_t i; (i = body.find(boundary, from)) != std::string::npos;
           from = i + boundary.size()) {
        plain.append(body, from, i - from).append("B");
      }
      body = plain + body.substr(from);
    }
    std::string out = std::to_string(w.status) + "\n" + type + "\n";
    for (const char* name : {"Last-Modified", "Accept-Ranges", "Content-Range",
                             "Location", "X-Content-Type-Options"}) {
      out += name;
      out += ": " + w.header(name) + "\n";
    }
    return out + body;
  };
  std::vector<std::string> fromDisk;
  // With no entries allowed nothing is ever kept, so these answers serve as the reference for the
  // second server.
  handler_ = FileServer(root_ + "/", {.entries = 0});
  for (const Case& c : cases) {
    fromDisk.push_back(answer(*Do(c.method, c.path, "", c.headers)));
  }
  handler_ = FileServer(root_ + "/", kKeepAtOnce);
  // In the first pass a file is read and kept when it is first asked for, and in the second it is
  // found already kept. Both have to match the answer from disk.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(c.name) + (pass == 0 ? ", first" : ", again"));
      bool fromFile = false;
      const auto w = Do(c.method, c.path, "", c.headers, &fromFile);
      EXPECT_EQ(answer(*w), fromDisk[i]);
      if (c.kept) {
        // This holds in the first pass too: a file that is to be kept is read into memory and
        // closed before its answer is sent.
        EXPECT_FALSE(fromFile);
      }
    }
  }
}

// A kept file that is edited, replaced, removed or made unreadable is
// answered as it now is on the very next request.
TEST_F(FileServerTest, KeptFileChangedOnDiskIsAnsweredChanged) {
  handler_ = FileServer(root_ + "/", kKeepAtOnce);
  // Puts status and body into one string, so a single comparison covers both.
  const auto body = [&](const std::string& path) {
    const auto w = Get(path);
    return std::to_string(w->status) + " " + w->body;
  };
  Put("page.txt", "one");
  // The first request makes the server keep the file and the second is answered from what it kept,
  // so the edit below meets a filled cache.
  EXPECT_EQ(body("/page.txt"), "200 one");
  EXPECT_EQ(body("/page.txt"), "200 one");
  // Edited in place (same inode, same modification time).
  Put("page.txt", "two!");
  EXPECT_EQ(body("/page.txt"), "200 two!");
  // Replaced by a rename: same length, same times, another file.
  Put("next.txt", "tri!");
  ASSERT_EQ(::rename(Path("next.txt").c_str(), Path("page.txt").c_str()), 0);
  EXPECT_EQ(body("/page.txt"), "200 tri!");
  EXPECT_EQ(body("/page.txt"), "200 tri!");
  ASSERT_EQ(::unlink(Path("page.txt").c_str()), 0);
  // The path is looked up on disk for each request, so kept bytes do not outlive the file's name.
  // The first 404 is the status and the second begins the body.
  EXPECT_EQ(body("/page.txt"), "404 404 page not found\n");
  // A directory's index page, and the index removed: the listing.
  EXPECT_EQ(body("/"), "200 <p>root index</p>\n");
  Put("index.html", "<p>new</p>\n");
  EXPECT_EQ(body("/"), "200 <p>new</p>\n");
  ASSERT_EQ(::unlink(Path("index.html").c_str()), 0);
  EXPECT_EQ(Get("/")->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(Get("/")->body.find("<pre>"), std::string::npos);
  // Made unreadable: 403 for whoever may not read it (root may).
  Put("secret.txt", "secret");
  // This request makes the server keep the content, so that the refusal below is tested against
  // bytes it already has in memory.
  EXPECT_EQ(body("/secret.txt"), "200 secret");
  // Changing the mode leaves content, size and modification time as they were. The entry must be
  // dropped over the permissions or the change time, or the server would go on handing out bytes
  // it may no longer read.
  ASSERT_EQ(::chmod(Path("secret.txt").c_str(), 0), 0);
  if (::geteuid() != 0) {
    ExpectError(*Get("/secret.txt"), 403, "403 Forbidden\n");
    return;
  }
  // The child inherits this thread's cache, which still holds the file.
  const auto got = AsNobody([&] { return Summary(*Get("/secret.txt")); });
  if (!got) {
    GTEST_SKIP() << "cannot drop root privileges to provoke EACCES";
  }
  EXPECT_EQ(*got, "403|text/plain; charset=utf-8|nosniff|403 Forbidden\n");
}

// With the default limits a file written moments ago is not kept, so a
// second write within the file system's time granularity, which its times
// may not show, is still seen.
TEST_F(FileServerTest, FileJustWrittenIsReadAfresh) {
  // The contents have the same length and Put gives them the same modification time, so neither
  // could tell a kept copy from the new file.
  for (const char* content : {"aaaa", "bbbb", "cccc"}) {
    Put("fresh.txt", content);
    bool fromFile = false;
    const auto w = Do("GET", "/fresh.txt", "", {}, &fromFile);
    EXPECT_EQ(w->body, content);
    // An open file behind the response shows that the content was not kept, which a matching body
    // alone would not prove.
    EXPECT_TRUE(fromFile);
  }
}

// No path through the server keeps a descriptor once its response is gone.
TEST_F(FileServerTest, NoDescriptorOutlivesResponse) {
  ASSERT_EQ(::symlink("loop", Path("loop").c_str()), 0);
  // Taken after the set-up, so that only descriptors opened by the requests can make a difference.
  const int before = CountOpenFds();
  // The requests cover a file, an index page, a listing, both kinds of slash redirect, a missing
  // file, a failing link, an unmet condition, a multipart answer and a range past the end. Do
  // destroys the response before it returns, so whatever is still open after the loop has leaked.
  for (int i = 0; i < 3; ++i) {
    (void)Get("/hello.txt");
    (void)Get("/");
    (void)Get("/sub/");
    (void)Get("/sub");
    (void)Get("/hello.txt/");
    (void)Get("/nope");
    (void)Get("/loop");
    (void)Get("/letters.txt", {{"If-None-Match", "*"}});
    (void)Get("/letters.txt", {{"Range", "bytes=0-1,4-5"}});
    (void)Get("/letters.txt", {{"Range", "bytes=99-"}});
  }
  EXPECT_EQ(CountOpenFds(), before);
}

}  // namespace
}  // namespace orvanta::files
