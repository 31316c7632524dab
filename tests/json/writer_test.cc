/*
 * Compares the JSON writer's output byte for byte with literal text. One table drives AppendString
 * for quoting and escaping, two tests pass whole response structures to Marshal, and the last
 * makes the Begin, Key, value and End calls on a Writer itself. Indentation, commas and the
 * closing newline are part of the expected documents, so a change of layout fails here.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::json {
namespace {

TEST(AppendStringTest, Escaping) {
  const struct {
    std::string name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", "\"\""},
      {"plain ASCII and DEL", "Signature is valid ~\x7f",
       "\"Signature is valid ~\x7f\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"slash kept", "a/b", "\"a/b\""},
      {"short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"other control bytes", std::string("\x00\x01\x0b\x1f", 4),
       "\"\\u0000\\u0001\\u000b\\u001f\""},
      {"html-safe", "<a href='x'>&</a>",
       "\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\""},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "\"a\\u2028b\\u2029c\""},
      {"neighbour of the separators kept", "\xe2\x80\xaa\xe2\x80\xa7",
       "\"\xe2\x80\xaa\xe2\x80\xa7\""},
      {"valid UTF-8 kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      {"invalid bytes",
       "a\xff"
       "b\x80",
       "\"a\\ufffdb\\ufffd\""},
      {"truncated sequence", "\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"truncated then ASCII", "\xf0\x9f\x98x", "\"\\ufffd\\ufffd\\ufffdx\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"overlong", "\xc0\xbc", "\"\\ufffd\\ufffd\""},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from "x" shows that existing content is kept: the empty input must give x"".
    std::string out = "x";
    AppendString(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(MarshalTest, Layout) {
  EXPECT_EQ(
      Marshal(types::VerificationResponse{true, "Signature is valid", "ecdsa"}),
      "{\n"
      "  \"valid\": true,\n"
      "  \"message\": \"Signature is valid\",\n"
      "  \"signatureType\": \"ecdsa\"\n"
      "}\n");
  // Every member is written, empty or not.
  EXPECT_EQ(Marshal(types::VerificationResponse{}),
            "{\n"
            "  \"valid\": false,\n"
            "  \"message\": \"\",\n"
            "  \"signatureType\": \"\"\n"
            "}\n");
  // The '<' shows that Marshal escapes member values as well.
  EXPECT_EQ(Marshal(types::ErrorResponse{"invalid request",
                                         "invalid character '<' looking for "
                                         "beginning of value"}),
            "{\n"
            "  \"error\": \"invalid request\",\n"
            "  \"message\": \"invalid character '\\u003c' looking for "
            "beginning of value\"\n"
            "}\n");
}

TEST(MarshalTest, MapKeysInByteOrderAndArrays) {
  // Bytes compare as unsigned: 'A' is 0x41, 'e' 0x65, 'z' 0x7a and the last key starts with 0xc3,
  // which a signed comparison would put first.
  const types::HealthDocument doc = {
      {"zeta", std::string("z")},
      {"\xc3\xa9", std::string("high byte sorts last")},
      {"Alpha", std::vector<std::string>{"a", "b"}},
      {"empty", std::vector<std::string>{}},
  };
  EXPECT_EQ(Marshal(doc),
            "{\n"
            "  \"Alpha\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"zeta\": \"z\",\n"
            "  \"\xc3\xa9\": \"high byte sorts last\"\n"
            "}\n");
}

TEST(WriterTest, NestedLayout) {
  Writer w;
  w.BeginArray();
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Bool(false);
  w.EndArray();
  w.EndObject();
  // An object closed with no members stays on one line as {}.
  w.BeginObject();
  w.EndObject();
  w.String("<");
  w.EndArray();
  EXPECT_EQ(std::move(w).Finish(),
            "[\n"
            "  {\n"
            "    \"a\": [\n"
            "      false\n"
            "    ]\n"
            "  },\n"
            "  {},\n"
            "  \"\\u003c\"\n"
            "]\n");
}

}  // namespace
}  // namespace orvanta::json
