/*
 * Exercises HeaderMap, an ordered list of name and value pairs that matches names without regard
 * to case but keeps the spelling each was added with. Fields copies the pairs out in iteration
 * order, so one comparison checks order, spelling and values together.
 */
#include "http/header_map.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvanta::http {
namespace {

std::vector<std::pair<std::string, std::string>> Fields(const HeaderMap& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : h) {
    out.emplace_back(f.name, f.value);
  }
  return out;
}

TEST(HeaderMapTest, NamesIgnoreCaseAndSetMovesToTheEnd) {
  HeaderMap h;
  h.Add("Content-Type", "text/plain");
  h.Add("X-One", "1");
  h.Add("x-one", "2");
  EXPECT_EQ(h.Count("X-ONE"), 2u);
  // With two fields of one name, Get answers with the first one added.
  EXPECT_EQ(h.Get("x-One"), "1");
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_FALSE(h.Has("Missing"));

  // Set drops every field of the name and appends one, as the wire order
  // of a response shows.
  h.Set("CONTENT-TYPE", "application/json");
  EXPECT_EQ(Fields(h), (std::vector<std::pair<std::string, std::string>>{
                           {"X-One", "1"},
                           {"x-one", "2"},
                           {"CONTENT-TYPE", "application/json"}}));
  h.Erase("X-one");
  EXPECT_EQ(Fields(h), (std::vector<std::pair<std::string, std::string>>{
                           {"CONTENT-TYPE", "application/json"}}));
  // Get gives "" for a missing name too, so Has is what tells an empty value from no field.
  h.Add("Empty", "");
  EXPECT_TRUE(h.Has("empty"));
}

TEST(HeaderMapTest, ClearedMapIsEmptyAndReusable) {
  HeaderMap h;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    h.Clear();
    EXPECT_TRUE(h.empty());
    EXPECT_EQ(h.Get("A"), "");
    // The value changes each round, from a's to b's to c's, so one left over from before Clear
    // would show.
    h.Set("A", std::string(100, 'a' + round));
    h.Add("B", "b");
    EXPECT_EQ(h.size(), 2u);
    EXPECT_EQ(h.Get("a"), std::string(100, 'a' + round));
  }
}

}  // namespace
}  // namespace orvanta::http
