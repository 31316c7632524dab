// Cross-check against an independent ML-DSA-65 signer: tools/mldsa-crosscheck
// makes valid and tampered cases with their verdicts, and our core must
// agree on every one, on every backend. Needs node and the npm registry.

#include <gtest/gtest.h>

#include <string>

#include "npm_harness.h"
#include "signature/mldsa65/backends.h"
#include "signature/mldsa65/params.h"
#include "signature/mldsa65/vectors.h"
#include "signature/mldsa65/verify.h"

namespace orvanta::signature::mldsa65 {
namespace {

using orvanta::test::HexBytes;

// Gives the suite its own name while BackendTest selects the kernel table. On a skipped backend
// GoogleTest does not enter the body, so the generator is not started for it.
class CrosscheckTest : public orvanta::test::BackendTest {};

TEST_P(CrosscheckTest, AgreesWithIndependentSigner) {
  ORVANTA_REQUIRE_NPM_TOOLS(npm);
  const orvanta::test::ToolResult made = orvanta::test::RunNodeTool(
      npm, "mldsa-crosscheck", "gen.mjs", "cases 200");
  ASSERT_EQ(made.status, 0) << "the case generator failed:\n" << made.err;

  // A nonzero exit has already ended the test, so only the output of a successful run is parsed.
  const auto doc = orvanta::test::JsonParser(made.out).Parse();
  ASSERT_TRUE(doc.has_value()) << "the generator's output does not parse";
  int valid = 0;
  int invalid = 0;
  for (const auto& c : doc->items) {
    const std::string name = c.Find("name")->text;
    SCOPED_TRACE(name);
    const auto pk = HexBytes(c.Find("pk")->text);
    const auto sig = HexBytes(c.Find("sig")->text);
    const auto msg = HexBytes(c.Find("msg")->text);
    const auto ctx = HexBytes(c.Find("ctx")->text);
    const bool expected = c.Find("expected")->boolean;
    // These checks must come before the spans below, which state a fixed length whatever the
    // vectors hold; a shorter vector would be read past its end.
    ASSERT_EQ(pk.size(), kPublicKeyBytes);
    ASSERT_EQ(sig.size(), kSignatureBytes);
    EXPECT_EQ(verify(std::span<const uint8_t, kPublicKeyBytes>(pk.data(),
                                                               kPublicKeyBytes),
                     std::span<const uint8_t, kSignatureBytes>(sig.data(),
                                                               kSignatureBytes),
                     msg, ctx),
              expected);
    (expected ? valid : invalid) += 1;
  }
  // Without these minimums an empty case list, or one with a single kind of verdict, would pass
  // unnoticed.
  EXPECT_GE(valid, 200);
  EXPECT_GE(invalid, 200);
}

ORVANTA_INSTANTIATE_BACKENDS(CrosscheckTest);

}  // namespace
}  // namespace orvanta::signature::mldsa65
