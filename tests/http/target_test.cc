/*
 * Table-driven tests for splitting a request target and for cleaning, decoding and escaping its
 * path. Each test walks rows of input and expected result, and SCOPED_TRACE names the row that
 * failed. A failed EXPECT lets the other rows run, while a failed ASSERT ends that test, since the
 * lines after it read a value or error that would not be there.
 */
#include "http/target.h"

#include <gtest/gtest.h>

namespace orvanta::http {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    std::string in, want;
  };
  // Dots count only as a whole segment, so "/..." stays as it is. A trailing slash survives, as
  // "/a/b//" gives "/a/b/", but a final ".." adds none: "/a/b/.." gives "/a".
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"api/health", "/api/health"},
      {"//api/health", "/api/health"},
      {"/api//health", "/api/health"},
      {"/api/verify/../health", "/api/health"},
      {"/../test-client.html", "/test-client.html"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/a/b/../../..", "/"},
      {"/./a/./b/.", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"/a/b//", "/a/b/"},
      {"/a/../", "/"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/...", "/..."},
      {"/a/b/..", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
    // The allocation-free test agrees with cleaning, both ways.
    EXPECT_EQ(IsCleanPath(c.in), c.in == c.want);
    EXPECT_TRUE(IsCleanPath(c.want));
  }
}

TEST(DecodePathTest, Table) {
  struct Case {
    std::string in;
    std::string want;  // "!" followed by the error text for a failure
  };
  // The NUL row passes a length of 3 because a plain literal would end at the zero byte. A cut-off
  // escape is quoted as far as it goes: "/%4" reports "%4".
  const Case cases[] = {
      {"/api%2Fhealth", "/api/health"},
      {"/a%20b", "/a b"},
      {"/%7e%7E", "/~~"},
      {"/%00x", std::string("/\0x", 3)},
      {"/a+b", "/a+b"},
      {"/plain", "/plain"},
      {"/%zz", "!invalid URL escape \"%zz\""},
      {"/%4", "!invalid URL escape \"%4\""},
      {"/%", "!invalid URL escape \"%\""},
      {"/%g0", "!invalid URL escape \"%g0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodePath(c.in);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SplitTargetTest, Forms) {
  struct Case {
    std::string in;
    bool ok;
    std::string prefix, rawPath, query;
    bool hasQuery;
  };
  const Case cases[] = {
      {"/api/health", true, "", "/api/health", "", false},
      {"/api/verify?x=1", true, "", "/api/verify", "x=1", true},
      {"/a?", true, "", "/a", "", true},
      {"/a?b?c", true, "", "/a", "b?c", true},
      {"http://h:80/p?q", true, "http://h:80", "/p", "q", true},
      {"HTTP://h", true, "HTTP://h", "", "", false},
      {"http://h?q", true, "http://h", "", "q", true},
      {"api/health", false, "", "", "", false},
      {"host:80", false, "", "", "", false},
      {"", false, "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = SplitTarget(c.in);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(t.error().message, "invalid request target");
      continue;
    }
    EXPECT_EQ(t->prefix, c.prefix);
    EXPECT_EQ(t->rawPath, c.rawPath);
    EXPECT_EQ(t->query, c.query);
    EXPECT_EQ(t->hasQuery, c.hasQuery);
  }
}

TEST(EscapePathTest, Table) {
  struct Case {
    std::string in, want;
  };
  // "%" must itself be escaped: "/100%" left alone would fail to decode in the round trip below.
  const Case cases[] = {
      {"/api/health", "/api/health"},
      {"/a b", "/a%20b"},
      {"/a?b#c", "/a%3Fb%23c"},
      {"/100%", "/100%25"},
      {"/\xc3\xa9", "/%C3%A9"},
      {"/a:b@c;d=e&f+g,h$i!j'k(l)m*n~o_p-q.r",
       "/a:b@c;d=e&f+g,h$i!j'k(l)m*n~o_p-q.r"},
      {std::string("/\0\x7f", 3), "/%00%7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapePath(c.in), c.want);
    // Escaping then decoding gives the path back.
    auto back = DecodePath(EscapePath(c.in));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.in);
  }
}

}  // namespace
}  // namespace orvanta::http
