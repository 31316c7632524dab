// End-to-end tests of the handler's clock (it starts when the request
// header is complete, so a slow body shows in the access log and a body
// stalled past the read time-out still gets its answer) and of the request
// line as RFC 9112 tolerates it: empty lines before it, higher minor
// versions, other major versions, and a chunked framing broken by a bare LF.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/server_util.h"

namespace orvanta::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class RequestLineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = ServerProcess::Start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }
  static uint16_t port() { return server_->port(); }

  // LoggedSeconds waits for the access-log line that holds `needle` and
  // returns its duration in seconds (-1 when there is none).
  static double LoggedSeconds(const std::string& needle) {
    if (!server_->waitForLog(needle, milliseconds(5000))) {
      return -1;
    }
    for (const auto& line : server_->logLines()) {
      if (line.find(needle) == std::string::npos) {
        continue;
      }
      const std::string d = line.substr(line.rfind(' ') + 1);
      double scale = 1;
      std::string number = d;
      if (d.ends_with("ms")) {
        scale = 1e-3;
        number = d.substr(0, d.size() - 2);
      } else if (d.ends_with("µs")) {
        scale = 1e-6;
        number = d.substr(0, d.size() - 3);
      } else if (d.ends_with("ns")) {
        scale = 1e-9;
        number = d.substr(0, d.size() - 2);
      } else if (d.ends_with("s") && d.find('m') == std::string::npos) {
        number = d.substr(0, d.size() - 1);
      } else {
        return -1;
      }
      return std::stod(number) * scale;
    }
    return -1;
  }

  static ServerProcess* server_;
};

ServerProcess* RequestLineTest::server_ = nullptr;

const std::string kInvalidRequest =
    "{\n  \"error\": \"invalid request\",\n  \"message\": ";

// A body sent 2.5 s after its header is on the handler's clock: at least
// 1.5 s of it, which leaves a loaded server a second to read the header.
TEST_F(RequestLineTest, SlowBodyShowsInTheLoggedDuration) {
  struct Case {
    std::string name;
    std::string header;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"length", "Content-Length: 2\r\n", "{}"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "/api/verify?slowbody-" + c.name;
    auto r = rawSegments(
        port(),
        {"POST " + target + " HTTP/1.1\r\nHost: x\r\n" + c.header + "\r\n",
         c.body},
        RawOptions{.pause = milliseconds(2500)});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, kInvalidRequest + "\"payload is required\"\n}\n");
    EXPECT_GE(LoggedSeconds("POST " + target + " "), 1.5);
  }
}

// A body that stalls past the read time-out (15 s from accept) reaches the
// handler as a read failure; its 400 is written within the write time-out
// (15 s from the end of the header), then the connection closes.
TEST_F(RequestLineTest, BodyStalledPastTheReadTimeoutIsAnswered) {
  auto conn = Connection::Open(port());
  ASSERT_TRUE(conn);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(seconds(3));
  ASSERT_TRUE(
      conn->Send("POST /api/verify?stalled HTTP/1.1\r\nHost: x\r\n"
                 "Content-Length: 100\r\n\r\n{\"signedMessage\""));
  auto r = conn->ReadResponse(seconds(20));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(r->body, kInvalidRequest +
                         "\"The socket was closed due to a timeout\"\n}\n");
  EXPECT_GE(took, seconds(15));
  EXPECT_LE(took, seconds(17));
  EXPECT_TRUE(conn->WaitClosed(seconds(3)));
  // Logged with its real duration, about 12 s from the end of the header,
  // and no failed write.
  const double logged = LoggedSeconds("POST /api/verify?stalled ");
  EXPECT_GE(logged, 11.0);
  EXPECT_LE(logged, 14.0);
  EXPECT_EQ(server_->logText().find("Error encoding JSON response"),
            std::string::npos);
}

// RFC 9112 section 2.2: empty lines before a request line are ignored, on
// a new connection and between requests; a flood of them is refused.
TEST_F(RequestLineTest, EmptyLinesBeforeARequestLineAreIgnored) {
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<int> statuses;
  };
  const std::vector<Case> cases = {
      {"one CRLF first", "\r\n" + health, {200}},
      {"three, one a bare LF", "\r\n\n\r\n" + health, {200}},
      {"after a POST body",
       "POST /api/verify HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n"
       "{}\r\n" +
           health,
       {400, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rs = rawRequests(port(), c.bytes, c.statuses.size());
    ASSERT_TRUE(rs) << rs.error().message;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      EXPECT_EQ((*rs)[i].status, c.statuses[i]) << i;
    }
  }
  // A CRLF that arrives on its own after an answer, then a request.
  auto conn = Connection::Open(port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(health));
  ASSERT_TRUE(conn->ReadResponse());
  ASSERT_TRUE(conn->Send("\r\n"));
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_TRUE(conn->Send(health));
  auto again = conn->ReadResponse();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->status, 200);

  std::string flood;
  for (int i = 0; i < 50; ++i) {
    flood += "\r\n";
  }
  auto refused = rawRequest(port(), flood + health);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "400 Bad Request");
}

// RFC 9110 section 2.5, RFC 9112 section 2.3: a higher minor version of
// HTTP/1 is served as HTTP/1.1; another major version gets 505.
TEST_F(RequestLineTest, VersionsBeyondOnePointOne) {
  struct Case {
    std::string line;
    int status;
    std::string body;  // for the HTTP layer's own answers
  };
  const std::vector<Case> cases = {
      {"GET /api/health HTTP/1.2", 200, ""},
      {"GET /api/health HTTP/1.9", 200, ""},
      {"GET /api/health HTTP/2.0", 505, "505 HTTP Version Not Supported"},
      {"GET /api/health HTTP/3.0", 505, "505 HTTP Version Not Supported"},
      {"GET /api/health HTTP/1.x", 400, "400 Bad Request"},
      {"GET /api/health HTTP/11", 400, "400 Bad Request"},
      {"GET /api/health HTTX/1.1", 400, "400 Bad Request"},
      {"GET /api/health", 400, "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto conn = Connection::Open(port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.line + "\r\nHost: x\r\n\r\n"));
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->version, "HTTP/1.1");
    if (c.status == 200) {
      EXPECT_NE(r->body.find("\"healthy\""), std::string::npos);
      EXPECT_FALSE(r->hasHeader("Connection"));  // kept alive as 1.1
    } else {
      EXPECT_EQ(r->body, c.body);
      EXPECT_EQ(r->header("Connection"), "close");
      EXPECT_TRUE(conn->WaitClosed(seconds(3)));
    }
  }
  // The HTTP/2 connection preface is refused as before.
  auto preface = rawRequest(port(), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  ASSERT_TRUE(preface) << preface.error().message;
  EXPECT_EQ(preface->status, 400);
}

// A chunk size line ended by a bare LF is a broken framing, refused when
// it is seen rather than at the read time-out.
TEST_F(RequestLineTest, BareLfChunkLineIsRefusedAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  auto r =
      rawRequest(port(),
                 "POST /api/verify HTTP/1.1\r\nHost: x\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n17a\n{\"signedMessage\"",
                 RawOptions{.timeout = milliseconds(3000)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(r->body, kInvalidRequest + "\"bad chunk\"\n}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
}

}  // namespace
}  // namespace orvanta::test
