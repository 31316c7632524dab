/*
 * Checks which route takes a request and when the router redirects instead. Each request is built
 * from a raw target, served through Exchange, and judged by the name its handler leaves in taken_
 * and by the response. An empty taken_ means that no handler ran.
 */
#include "handlers/router.h"

#include <gtest/gtest.h>

#include "http/target.h"
#include "testing/sent_response.h"

namespace orvanta::handlers {
namespace {

// MakeRequest fills a Request as the session does from a request line.
http::Request MakeRequest(std::string_view method, std::string_view target) {
  http::Request r;
  r.method = method;
  r.target = target;
  auto t = http::SplitTarget(target);
  EXPECT_TRUE(t);
  r.prefix = t->prefix;
  r.rawPath = t->rawPath;
  r.query = t->query;
  r.hasQuery = t->hasQuery;
  auto p = http::DecodePath(t->rawPath);
  EXPECT_TRUE(p);
  // The path is decoded while rawPath keeps its escapes, so "/api%2Fhealth" is matched as
  // "/api/health".
  r.path = *p;
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto named = [this](std::string name) {
      // Captures name by value, because the argument is gone by the time the router calls the
      // handler.
      return [this, name](http::ResponseWriter& w, const http::Request&) {
        taken_ = name;
        w.WriteHeader(200);
      };
    };
    router_.Handle("/api/verify", "POST", named("verify"));
    router_.Handle("/api/health", "GET", named("health"));
    // Matches every path, so a request with the wrong method, letter case or trailing slash lands
    // here rather than getting an error status.
    router_.HandlePrefix("/", named("static"));
  }

  http::SentResponse Serve(const http::Request& r) const {
    return http::Exchange(
        [this](http::ResponseWriter& w, const http::Request& req) {
          router_.ServeHTTP(w, req);
        },
        r);
  }

  Router router_;
  std::string taken_;
};

TEST_F(RouterTest, PicksTheFirstMatchingRoute) {
  struct Case {
    std::string method, target, want;
  };
  // Exact routes need both method and path to match: HEAD is not served by the GET route, "get" is
  // not GET, and the query plays no part.
  const Case cases[] = {
      {"POST", "/api/verify", "verify"}, {"POST", "/api/verify?x=1", "verify"},
      {"GET", "/api/health", "health"},  {"GET", "/api%2Fhealth", "health"},
      {"GET", "/api/verify", "static"},  {"HEAD", "/api/health", "static"},
      {"POST", "/api/health", "static"}, {"get", "/api/health", "static"},
      {"post", "/api/verify", "static"}, {"GET", "/api/health/", "static"},
      {"GET", "/API/health", "static"},  {"GET", "/", "static"},
      {"GET", "/a?", "static"},          {"DELETE", "/anything", "static"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Without this, a name left by the previous case could satisfy the check.
    taken_.clear();
    const http::SentResponse w = Serve(MakeRequest(c.method, c.target));
    EXPECT_EQ(taken_, c.want);
    EXPECT_EQ(w.status, 200);
  }
}

TEST_F(RouterTest, RedirectsUncleanPathsWithoutRouting) {
  struct Case {
    std::string target, location;
  };
  // Cleaning works on the decoded path, so in "/x/..%2Fy" the ".." removes "/x" and leaves "/y".
  // The result is escaped again: "%3F" stays as it is, since a bare "?" would start a query. The
  // query is copied unchanged, and an absolute target keeps its scheme and host, with an empty
  // path becoming "/".
  const Case cases[] = {
      {"//api/health?x=1", "/api/health?x=1"},
      {"/api/verify/../health", "/api/health"},
      {"/../test-client.html", "/test-client.html"},
      {"/a/./b/", "/a/b/"},
      {"/x/..%2Fy", "/y"},
      {"/x/../a%20b?q=%20", "/a%20b?q=%20"},
      {"/x/../%3F", "/%3F"},
      {"http://example.test//p?q", "http://example.test/p?q"},
      {"http://example.test", "http://example.test/"},
      // A bare "?" is kept (the file server's own redirects drop it).
      {"//a?", "/a?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    taken_.clear();
    const http::SentResponse w = Serve(MakeRequest("POST", c.target));
    // The "/" prefix would match these paths too, so an empty name shows that the redirect comes
    // before any route is tried.
    EXPECT_EQ(taken_, "");
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.header("Location"), c.location);
    EXPECT_EQ(w.body, "");
  }
}

}  // namespace
}  // namespace orvanta::handlers
