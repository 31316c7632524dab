/*
 * Feeds JSON texts to ReadVerificationRequest and checks either the exact error message or the
 * fields of the request that comes back. Most tests are tables walked by one loop, which names the
 * current case through SCOPED_TRACE and goes on after a failed EXPECT. Msg builds the usual
 * envelope around the members under test, ReadError turns a result into comparable text, and
 * ExpectFields compares the four fields of a successful read. Returned texts may point into the
 * body, so a body has to outlive the request read from it, and the tests keep it in a named string
 * or in the case table.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/scanner.h"

namespace orvanta::json {
namespace {

using types::VerificationRequest;

// One input and the text expected from it. In most tables want is the whole message, but
// OffendingByteForms puts only the quoted byte there.
struct ErrorCase {
  std::string name;
  // Held as a std::string because some bodies contain a NUL byte, at which a plain C string would
  // end.
  std::string body;
  std::string want;
};

// A successful read yields a marker text instead of touching error(), which must not be called on
// a result that holds a value. A case that parses against expectation therefore shows up as an
// ordinary mismatch of strings.
std::string ReadError(std::string_view body) {
  auto r = ReadVerificationRequest(body);
  return r ? std::string("<no error>") : r.error().message;
}

// Wraps a signedMessage object body.
std::string Msg(std::string_view members) {
  // The two closing braces are added even when the members are cut short. After an unterminated
  // string they become part of that string, so the input still runs out; after a cut literal such
  // as nul the first brace is the offending byte.
  return "{\"signedMessage\": {" + std::string(members) + "}}";
}

// "EOF" is the answer only when the text holds nothing but white space. Once a value has begun,
// running out of bytes gives "unexpected EOF". The number cases stop where a digit is still
// required, since a number such as 1 would already be complete at the end of the text.
TEST(ReadVerificationRequestTest, EndOfInput) {
  const ErrorCase cases[] = {
      {"empty", "", "EOF"},
      {"white space only", " \t\r\n ", "EOF"},
      {"lone brace", "{", "unexpected EOF"},
      {"after key", "{\"signedMessage\"", "unexpected EOF"},
      {"after colon", "{\"a\": ", "unexpected EOF"},
      {"inside string", Msg("\"payload\": \"abc"), "unexpected EOF"},
      {"inside escape", "\"\\u12", "unexpected EOF"},
      {"after backslash", "\"\\", "unexpected EOF"},
      {"inside literal", "tru", "unexpected EOF"},
      {"after minus", "-", "unexpected EOF"},
      {"after point", "1.", "unexpected EOF"},
      {"after exponent sign", "1e+", "unexpected EOF"},
      {"after array comma", "[1,", "unexpected EOF"},
      {"after complete member", "{\"a\": 1", "unexpected EOF"},
      {"after number in array", "[1", "unexpected EOF"},
      // A type mismatch is only reported once the value is complete.
      {"mismatch then cut", "{\"signedMessage\": 1", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadError(c.body), c.want);
  }
}

// The tail of each message tells what the scanner was waiting for when it met the byte, so the
// same byte gives different messages in different places. A leading zero shows this: in [01] the
// number is complete after 0, and the 1 is then reported as a byte after an array element, not as
// a fault in the number.
TEST(ReadVerificationRequestTest, SyntaxErrors) {
  const ErrorCase cases[] = {
      {"value at start", "x",
       "invalid character 'x' looking for beginning of value"},
      {"html at start", "<html>",
       "invalid character '<' looking for beginning of value"},
      {"value after colon", "{\"a\":}",
       "invalid character '}' looking for beginning of value"},
      {"value after bracket", "[,",
       "invalid character ',' looking for beginning of value"},
      {"value after array comma", "[1,]",
       "invalid character ']' looking for beginning of value"},
      {"key after brace", "{x",
       "invalid character 'x' looking for beginning of object key string"},
      {"key after comma", "{\"a\":1,}",
       "invalid character '}' looking for beginning of object key string"},
      {"single-quoted key", "{'a':1}",
       "invalid character '\\'' looking for beginning of object key string"},
      {"colon missing", "{\"a\" 1}", "invalid character '1' after object key"},
      {"comma missing in object", "{\"a\":1 \"b\":2}",
       "invalid character '\"' after object key:value pair"},
      {"bracket closes object", "{\"a\":1]",
       "invalid character ']' after object key:value pair"},
      {"comma missing in array", "[1 2]",
       "invalid character '2' after array element"},
      {"leading zero in array", "[01]",
       "invalid character '1' after array element"},
      {"leading zero in object", "{\"a\":01}",
       "invalid character '1' after object key:value pair"},
      {"literal runs on in array", "[truex]",
       "invalid character 'x' after array element"},
      {"control byte in string", std::string("\"a\x01\""),
       "invalid character '\\x01' in string literal"},
      {"line feed in string", "\"a\nb\"",
       "invalid character '\\n' in string literal"},
      {"tab in string", "\"a\tb\"",
       "invalid character '\\t' in string literal"},
      {"bad escape", "\"\\q\"", "invalid character 'q' in string escape code"},
      {"escaped single quote", "\"\\'\"",
       "invalid character '\\'' in string escape code"},
      {"bad hex digit", "\"\\u12g4\"",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"minus then letter", "-a", "invalid character 'a' in numeric literal"},
      {"minus then point", "[-.5]", "invalid character '.' in numeric literal"},
      {"point then letter", "1.e5",
       "invalid character 'e' after decimal point in numeric literal"},
      {"exponent then letter", "1ex",
       "invalid character 'x' in exponent of numeric literal"},
      {"exponent sign then letter", "[1E-x]",
       "invalid character 'x' in exponent of numeric literal"},
      {"true r", "tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"true u", "trx",
       "invalid character 'x' in literal true (expecting 'u')"},
      {"capital literal", "TRUE",
       "invalid character 'T' looking for beginning of value"},
      {"true e", "trux",
       "invalid character 'x' in literal true (expecting 'e')"},
      {"false a", "fx",
       "invalid character 'x' in literal false (expecting 'a')"},
      {"false l", "fax",
       "invalid character 'x' in literal false (expecting 'l')"},
      {"false s", "falx",
       "invalid character 'x' in literal false (expecting 's')"},
      {"false e", "falsx",
       "invalid character 'x' in literal false (expecting 'e')"},
      {"null u", "nx", "invalid character 'x' in literal null (expecting 'u')"},
      {"null first l", "nux",
       "invalid character 'x' in literal null (expecting 'l')"},
      {"null second l", "nulx",
       "invalid character 'x' in literal null (expecting 'l')"},
      // The error is the first one in the text, wherever it stands.
      {"in payload", Msg("\"payload\": [1, 2}"),
       "invalid character '}' after array element"},
      {"in skipped member", "{\"other\": {\"x\": tru }}",
       "invalid character ' ' in literal true (expecting 'e')"},
      {"syntax beats earlier mismatch", "{\"signedMessage\": \"x\",}",
       "invalid character '}' looking for beginning of object key string"},
      {"syntax beats mismatch in field",
       Msg("\"signature\": 1, \"publicKey\": nul"),
       "invalid character '}' in literal null (expecting 'l')"},
  };
  // The last cases of the table depend on a mismatch being held back until the whole first value
  // has been scanned. The number given for signature is met first, yet the cut literal after it
  // decides the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadError(c.body), c.want);
  }
}

TEST(ReadVerificationRequestTest, OffendingByteForms) {
  // The NUL body is built with a count, because the literal "\0" converted to a string would be
  // empty and would give "EOF" instead.
  const ErrorCase cases[] = {
      {"nul", std::string(1, '\0'), "'\\x00'"},
      {"escape", "\x1b", "'\\x1b'"},
      {"bell", "\a", "'\\a'"},
      {"vertical tab", "\v", "'\\v'"},
      {"del", "\x7f", "'\\x7f'"},
      {"backslash", "\\", "'\\\\'"},
      {"double quote", "{\"a\":1\"", "'\"'"},
      {"c1 control", "\x80", "'\\u0080'"},
      {"no-break space", "\xa0", "'\\u00a0'"},
      {"soft hyphen", "\xad", "'\\u00ad'"},
      // A byte from 0xA1 up is shown as the Latin-1 character it names, so
      // a byte-order mark's first byte reads as U+00EF.
      {"byte-order mark", "\xef\xbb\xbf{}", "'\xc3\xaf'"},
      {"high byte", "\xff", "'\xc3\xbf'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ReadError(c.body);
    // Only the beginning is compared, since the rest depends on where the byte stood: the double
    // quote follows a complete member, while the other bytes stand where a value should start. For
    // the NUL case the prefix is 18 + 6 + 1 = 25 characters long.
    const std::string prefix = "invalid character " + c.want + " ";
    // substr shortens the count to what is there, so a message shorter than the prefix fails the
    // comparison and does not throw.
    EXPECT_EQ(got.substr(0, prefix.size()), prefix) << got;
  }
}

// Well-formed JSON of the wrong kind. At the top level the message names only the type; below it,
// it gives the dotted path of the field, spelled as the field's own name even if the key in the
// text was in capitals. A payload takes a value of any kind, so in the last case the number given
// for it is no mismatch and the signature is the first one. The "12 trailing" case shows that
// bytes after the first value do not hide the mismatch.
TEST(ReadVerificationRequestTest, TypeMismatches) {
  const ErrorCase cases[] = {
      {"top-level string", "\"x\"",
       "json: cannot unmarshal string into value of type VerificationRequest"},
      {"top-level number", "12 trailing",
       "json: cannot unmarshal number into value of type VerificationRequest"},
      {"top-level bool", "false",
       "json: cannot unmarshal bool into value of type VerificationRequest"},
      {"top-level array", "[{\"signedMessage\": {}}]",
       "json: cannot unmarshal array into value of type VerificationRequest"},
      {"signedMessage string", "{\"signedMessage\": \"x\"}",
       "json: cannot unmarshal string into field signedMessage of type "
       "SignedMessage"},
      {"signedMessage array", "{\"signedMessage\": []}",
       "json: cannot unmarshal array into field signedMessage of type "
       "SignedMessage"},
      {"signedMessage number", "{\"signedMessage\": -1.5e3}",
       "json: cannot unmarshal number into field signedMessage of type "
       "SignedMessage"},
      {"signature number", Msg("\"signature\": 1"),
       "json: cannot unmarshal number into field signedMessage.signature of "
       "type string"},
      {"signatureType object", Msg("\"signatureType\": {\"a\": \"b\"}"),
       "json: cannot unmarshal object into field signedMessage.signatureType "
       "of type string"},
      {"publicKey array", Msg("\"publicKey\": [\"ab\"]"),
       "json: cannot unmarshal array into field signedMessage.publicKey of "
       "type string"},
      {"publicKey bool", Msg("\"publicKey\": true"),
       "json: cannot unmarshal bool into field signedMessage.publicKey of type "
       "string"},
      {"path uses the field's own name",
       "{\"SIGNEDMESSAGE\": {\"SIGNATURE\": 1}}",
       "json: cannot unmarshal number into field signedMessage.signature of "
       "type string"},
      {"first mismatch wins",
       Msg("\"payload\": 1, \"signature\": 1, "
           "\"publicKey\": true"),
       "json: cannot unmarshal number into field signedMessage.signature of "
       "type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadError(c.body), c.want);
  }
}

// Nest wraps `inner` in `levels` arrays or objects.
std::string Nest(int levels, bool braces, std::string_view inner) {
  // With levels 2, braces true and inner 1 the result is {"a":{"a":1}}.
  std::string s;
  for (int i = 0; i < levels; ++i) {
    s += braces ? "{\"a\":" : "[";
  }
  s += inner;
  // One closing character for each level opened above. The count converts to an unsigned size, so
  // levels must not be negative.
  s.append(levels, braces ? '}' : ']');
  return s;
}

// Pins the limit from both sides: exactly kMaxDepth open levels are accepted and one more is
// refused, for arrays and objects alike, both through the reader and through SkipValue directly.
TEST(ReadVerificationRequestTest, MaxDepth) {
  for (const bool braces : {false, true}) {
    SCOPED_TRACE(braces ? "braces" : "brackets");
    // The bracket that opens the level past the limit, as the message quotes it. Parentheses
    // matter here: with braces the two arguments would be taken as a list of two characters.
    const std::string deepest(1, braces ? '{' : '[');
    // The outer object and signedMessage are levels 1 and 2.
    const std::string at_limit =
        Msg("\"payload\": " + Nest(kMaxDepth - 2, braces, "1"));
    // Two levels from the envelope and kMaxDepth - 2 from Nest make exactly kMaxDepth.
    auto ok = ReadVerificationRequest(at_limit);
    ASSERT_TRUE(ok) << ok.error().message;
    // A payload this deep is checked by length instead of by text. What surrounds it is the
    // 30-byte opening written out below and the 2 closing braces from Msg, so its size is that of
    // the body less 32.
    EXPECT_EQ(ok->SignedMessage.Payload.size(),
              at_limit.size() - 2 -
                  std::string_view("{\"signedMessage\": "
                                   "{\"payload\": ")
                      .size());
    // One level more than above, so the innermost bracket is number kMaxDepth + 1.
    const std::string past =
        Msg("\"payload\": " + Nest(kMaxDepth - 1, braces, "1"));
    EXPECT_EQ(ReadError(past),
              "invalid character '" + deepest + "' exceeded max depth");
    // Unclosed nesting past the limit fails on the bracket, not at the end.
    std::string open;
    // The loop includes kMaxDepth itself and so opens kMaxDepth + 1 levels. With one fewer the
    // text would end inside permitted nesting and the error would be about the end of input.
    for (int i = 0; i <= kMaxDepth; ++i) {
      open += braces ? "{\"a\":" : "[";
    }
    EXPECT_EQ(ReadError(open),
              "invalid character '" + deepest + "' exceeded max depth");

    // There is no envelope here, so Nest alone may use all the levels. The value returned is an
    // offset, not a view, so the temporary text may go away after the call.
    auto skipped = SkipValue(Nest(kMaxDepth, braces, "1"));
    ASSERT_TRUE(skipped) << skipped.error().message;
    EXPECT_EQ(SkipValue(Nest(kMaxDepth + 1, braces, "1")).error().message,
              "invalid character '" + deepest + "' exceeded max depth");
  }
}

// A body that must be accepted and the four texts expected from it. An empty expectation covers
// both a field that was never set and one set to an empty string; the comparison cannot tell them
// apart.
struct FieldCase {
  std::string name;
  std::string body;
  // The value as written in the body, so a payload that is a JSON string would keep its quotes
  // here.
  std::string payload;
  std::string signature;
  std::string signatureType;
  std::string publicKey;
};

// Returns void because ASSERT_TRUE needs to return from the function it is in. A body that is
// refused therefore ends the walk and later cases are not run, while a wrong field is only
// recorded and the walk goes on.
void ExpectFields(const std::vector<FieldCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadVerificationRequest(c.body);
    // Must stop here on failure: the lines below dereference r, which is undefined when it holds
    // an error.
    ASSERT_TRUE(r) << r.error().message;
    const auto& m = r->SignedMessage;
    EXPECT_EQ(m.Payload, c.payload);
    EXPECT_EQ(m.Signature, c.signature);
    EXPECT_EQ(m.SignatureType, c.signatureType);
    EXPECT_EQ(m.PublicKey, c.publicKey);
  }
}

// Keys are compared after their escapes are decoded and without regard to case. Two letters
// outside ASCII count as well: U+017F (bytes C5 BF) matches s and U+212A (bytes E2 84 AA) matches
// k. Look-alikes such as Cyrillic U+0430 or the dotless i, U+0131, match nothing, and a key that
// matches nothing is skipped without an error. Names count only at their own level, so a payload
// outside signedMessage has no effect.
TEST(ReadVerificationRequestTest, KeyMatching) {
  // Some literals are split right after a \x escape because C++ takes as many hex digits as
  // follow: \xaa joined to "ey" would swallow the e.
  ExpectFields({
      {"exact",
       Msg("\"payload\":1,\"signature\":\"s\",\"signatureType\":"
           "\"t\",\"publicKey\":\"k\""),
       "1", "s", "t", "k"},
      {"capitals",
       "{\"SignedMessage\":{\"Payload\":1,\"SIGNATURE\":\"s\","
       "\"SignatureTYPE\":\"t\",\"publickey\":\"k\"}}",
       "1", "s", "t", "k"},
      {"escaped key",
       "{\"\\u0073ignedMessage\":{\"p\\u0061yload\":2,"
       "\"public\\u004bey\":\"k\"}}",
       "2", "", "", "k"},
      {"long s folds to s",
       Msg("\"\xc5\xbfignature\":\"s\","
           "\"\\u017fignatureType\":\"t\""),
       "", "s", "t", ""},
      {"kelvin sign folds to k",
       Msg("\"publicKey\":\"\","
           "\"public\xe2\x84\xaa"
           "ey\":\"k\""),
       "", "", "", "k"},
      {"other non-ASCII letters match nothing",
       Msg("\"p\xd0\xb0yload\":1,\"s\xc4\xb0gnature\":\"s\","
           "\"publ\xc4\xb1"
           "cKey\":\"k\",\"signaturetyp\xc3\xa9\":\"t\""),
       "", "", "", ""},
      {"near misses",
       Msg("\"payload \":1,\"pay_load\":2,\"signatures\":\"s\","
           "\"sig\":\"t\",\"\":\"k\",\"publicKe\\u0079s\":\"k\""),
       "", "", "", ""},
      {"fields outside signedMessage are skipped",
       "{\"payload\":1,\"signature\":\"s\",\"signatureType\":\"ecdsa\","
       "\"publicKey\":\"k\",\"x\":{\"signedMessage\":{\"payload\":2}}}",
       "", "", "", ""},
      {"signedMessage inside signedMessage is skipped",
       Msg("\"signedMessage\":{\"payload\":3},\"signature\":\"s\""), "", "s",
       "", ""},
  });
}

// Each occurrence of a key is applied in text order onto what is already there. A second
// signedMessage changes only the members it has: after k was read from the first, the second sets
// b and t and k remains. Null leaves a text field or a signedMessage as it was, but replaces the
// payload, whose raw text is then the four letters null.
TEST(ReadVerificationRequestTest, DuplicatesAndNulls) {
  ExpectFields({
      {"last occurrence wins",
       Msg("\"signature\":\"a\",\"Signature\":\"b\",\"payload\":1,"
           "\"payload\":[2]"),
       "[2]", "b", "", ""},
      {"null leaves a text field",
       Msg("\"signature\":\"a\",\"signature\":null,\"publicKey\":null"), "",
       "a", "", ""},
      {"null payload is the word null", Msg("\"payload\":1,\"payload\":null"),
       "null", "", "", ""},
      {"second signedMessage merges",
       "{\"signedMessage\":{\"signature\":\"a\",\"publicKey\":\"k\"},"
       "\"signedMessage\":{\"signature\":\"b\",\"signatureType\":\"t\"}}",
       "", "b", "t", "k"},
      {"null signedMessage leaves it",
       "{\"signedMessage\":{\"signature\":\"a\"},\"signedMessage\":null}", "",
       "a", "", ""},
      {"top-level null", "null", "", "", "", ""},
      {"empty objects", "{\"signedMessage\":{}}", "", "", "", ""},
  });
}

// The payload runs from the first to the last byte of its value: white space around it is dropped,
// while white space inside, escapes, duplicate keys, number spelling and even invalid UTF-8 stay
// byte for byte. From the last case only the eight bytes {"x":[]} remain.
TEST(ReadVerificationRequestTest, PayloadIsRawText) {
  const struct {
    std::string written;
    std::string want;
  } cases[] = {
      {"\"\\u0041\"", "\"\\u0041\""},
      {"\"A\"", "\"A\""},
      {"\"\"", "\"\""},
      {"\"a\\\"b\\\\\"", "\"a\\\"b\\\\\""},
      {"\"\xff\xfe\xed\xa0\x80\"", "\"\xff\xfe\xed\xa0\x80\""},
      {"1.0", "1.0"},
      {"1e2", "1e2"},
      {"-0.5E-3", "-0.5E-3"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"{ \"b\" : 1 ,\n\t\"b\":2 }", "{ \"b\" : 1 ,\n\t\"b\":2 }"},
      {"{\"a\":1}", "{\"a\":1}"},
      {"{\"a\": 1}", "{\"a\": 1}"},
      {"[ ]", "[ ]"},
      {"[1,[2,{}],\"]\"]", "[1,[2,{}],\"]\"]"},
      {" \r\n\t {\"x\":[]} \n", "{\"x\":[]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // The extra member after the payload makes sure its end is found at the value and not at the
    // end of the enclosing object. Its name matches no field, so it is skipped.
    const std::string body = Msg("\"payload\":" + c.written + ",\"n\":0");
    auto r = ReadVerificationRequest(body);
    ASSERT_TRUE(r) << r.error().message;
    const std::string_view p = r->SignedMessage.Payload;
    EXPECT_EQ(p, c.want);
    // The payload is a view into the body, not a copy.
    EXPECT_GE(p.data(), body.data());
    EXPECT_LE(p.data() + p.size(), body.data() + body.size());
  }
}

TEST(ReadVerificationRequestTest, TextFieldsAreDecoded) {
  // Invalid UTF-8 is not an error here. Each byte that belongs to no valid sequence is replaced by
  // its own U+FFFD: E2 82 followed by x gives two of them and keeps the x, and the three bytes of
  // an encoded surrogate give three.
  const struct {
    std::string name;
    // The JSON string with its quotes, placed in the body as it stands.
    std::string written;
    std::string want;
  } cases[] = {
      {"plain", "\"abc\"", "abc"},
      {"letter escape", "\"\\u0065cdsa\"", "ecdsa"},
      {"short escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"nul escape", "\"a\\u0000b\"", std::string("a\0b", 3)},
      {"two-byte escape", "\"\\u00e9\"", "\xc3\xa9"},
      {"surrogate pair", "\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
      {"upper-case hex pair", "\"\\uD83D\\uDE00\"", "\xf0\x9f\x98\x80"},
      {"lone high surrogate", "\"\\ud83d\"", "\xef\xbf\xbd"},
      {"lone low surrogate", "\"\\ude00x\"", "\xef\xbf\xbdx"},
      {"high then letter", "\"\\ud83dx\"", "\xef\xbf\xbdx"},
      {"high then other escape", "\"\\ud83d\\u0041\"",
       "\xef\xbf\xbd"
       "A"},
      {"high then pair", "\"\\ud83d\\ud83d\\ude00\"",
       "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"valid UTF-8 kept", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"invalid byte", "\"a\xffz\"", "a\xef\xbf\xbdz"},
      {"truncated sequence", "\"\xe2\x82x\"", "\xef\xbf\xbd\xef\xbf\xbdx"},
      {"encoded surrogate", "\"\xed\xa0\x80\"",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong", "\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"past U+10FFFF", "\"\xf4\x90\x80\x80\"",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"invalid at end of long text", "\"" + std::string(40, 'a') + "\x80\"",
       std::string(40, 'a') + "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Named, not a temporary, because a signature without escapes may still point into it when it
    // is compared below.
    const std::string body = Msg("\"signature\":" + c.written);
    auto r = ReadVerificationRequest(body);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->SignedMessage.Signature, c.want);
  }
}

// The signature and the key are read where they lie in the body; only a
// text that needed decoding is copied, and it stays valid when the request
// moves.
TEST(ReadVerificationRequestTest, TextsAreViewsOfTheBody) {
  // One text of each sort: the signature can be used as it lies, while the key holds an escape and
  // needs storage of its own.
  const std::string body =
      Msg("\"signature\":\"abc\",\"publicKey\":\"k\\u0041y\",\"payload\":1");
  auto r = ReadVerificationRequest(body);
  ASSERT_TRUE(r) << r.error().message;
  const std::string_view sig = r->SignedMessage.Signature;
  EXPECT_EQ(sig, "abc");
  // Both ends are checked, so the view lies wholly within the body and is not a copy.
  EXPECT_TRUE(sig.data() >= body.data() &&
              sig.data() + sig.size() <= body.data() + body.size());
  // The decoded key is deliberately short. In common libraries a std::string keeps so few
  // characters inside the object itself, where a move would change their address and leave a view
  // of them dangling.
  types::VerificationRequest moved = std::move(*r);
  // Overwriting r destroys the request that was moved from, so a view that still pointed into it
  // would no longer be valid when read below.
  r = std::unexpected(Error{"dropped"});
  EXPECT_EQ(moved.SignedMessage.PublicKey, "kAy");
  EXPECT_EQ(moved.SignedMessage.Signature, "abc");
}

// Reading ends with the first complete value. Whatever follows is ignored, whether it is cut JSON,
// plain text or a whole second request: the t and 8 of the last body must not reach the result,
// although a repeated key within one object would win.
TEST(ReadVerificationRequestTest, WhiteSpaceAndTrailingBytes) {
  const std::string want_sig = "s";
  // The first body has white space of all four kinds around its tokens; the other three differ
  // only in what follows the closing brace.
  const std::string bodies[] = {
      " \r\n\t{ \"signedMessage\" :\n{\t\"signature\"\r:\n\"s\" , "
      "\"payload\" : 7 } \n}",
      "{\"signedMessage\":{\"signature\":\"s\",\"payload\":7}}{\"x\"",
      "{\"signedMessage\":{\"signature\":\"s\",\"payload\":7}} not json at "
      "all \x01\xff",
      "{\"signedMessage\":{\"signature\":\"s\",\"payload\":7}}"
      "{\"signedMessage\":{\"signature\":\"t\",\"payload\":8}}",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    auto r = ReadVerificationRequest(body);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->SignedMessage.Signature, want_sig);
    // In the first body a space follows the 7, which must not become part of the payload.
    EXPECT_EQ(r->SignedMessage.Payload, "7");
  }
}

}  // namespace
}  // namespace orvanta::json
