#include "handlers/ecdsa_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "http/event_loop.h"
#include "http/loop_context.h"
#include "signature/ecdsa/verifier.h"
#include "signature/ecdsa_util.h"
#include "testing/test_deferral.h"

namespace orvanta::handlers {
namespace {

using http::TestDeferral;
using signature::ecdsa::EcdsaJob;
namespace sigtest = signature::test;

// Job decodes a signature by `tag`'s key over "message <n>" as the handler
// does; `valid` false signs another message.
EcdsaJob Job(uint8_t tag, int n, bool valid) {
  const auto key = sigtest::MakeKey(tag);
  const std::string message = "message " + std::to_string(n);
  const std::string signedText = valid ? message : message + "!";
  const auto sig = sigtest::SignCompact(key, sigtest::AsBytes(signedText));
  const signature::ECDSAVerifier verifier;
  auto job = verifier.Prepare(sigtest::ToHex(key.compressed),
                              sigtest::ToHex(sig), sigtest::AsBytes(message));
  EXPECT_TRUE(job && *job);
  return job && *job ? **job : EcdsaJob{};
}

// The verdicts as the batch gives them, in the order it gives them; what
// an answer does besides, for the test that needs it.
std::vector<std::pair<http::Deferral*, bool>> answered;
std::function<void(http::Deferral&)> alsoOnAnswer;

void Record(http::Deferral& later, bool valid) {
  answered.emplace_back(&later, valid);
  later.Finish([](http::ResponseWriter&) {});
  if (alsoOnAnswer) {
    alsoOnAnswer(later);
  }
}

class ECDSABatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    answered.clear();
    alsoOnAnswer = nullptr;
  }
  void TearDown() override { alsoOnAnswer = nullptr; }

  http::EventLoop loop_;
  http::LoopContext context_{loop_};
};

// Jobs of several requests in one turn are verified at its end, each
// verdict to its own request and in the order they came; a request whose
// session closes while its job waits (before the turn's end, or while the
// verdicts go out) gets none, and takes no other's. The answers are
// given before the turn's end, where its log lines go out.
TEST_F(ECDSABatchTest, VerdictsGoToTheirOwnRequestsInOrder) {
  ECDSABatch& batch = ECDSABatch::Of(context_);
  EXPECT_EQ(&ECDSABatch::Of(context_), &batch);
  constexpr int kRequests = 11;
  TestDeferral requests[kRequests];
  std::vector<std::pair<http::Deferral*, bool>> want;
  for (int i = 0; i < kRequests; ++i) {
    const bool valid = i % 3 != 1;
    batch.Add(Job(static_cast<uint8_t>(1 + i % 4), i, valid), requests[i],
              Record);
    EXPECT_TRUE(requests[i].waiting());
    if (i != 2 && i != 7) {
      want.emplace_back(&requests[i], valid);
    }
  }
  EXPECT_EQ(batch.waiting(), 11u);
  requests[2].Close();  // before the turn's end
  EXPECT_EQ(batch.waiting(), 10u);
  // The first answer closes a later waiting session.
  alsoOnAnswer = [&](http::Deferral& later) {
    if (&later == &requests[0]) {
      requests[7].Close();
    }
  };
  // The answers come before the turn's end hooks (the log lines' write).
  size_t answeredAtTurnEnd = 0;
  loop_.AtTurnEnd([&] { answeredAtTurnEnd = answered.size(); });
  EXPECT_TRUE(answered.empty());  // nothing before the turn's end
  loop_.RunOnce();
  EXPECT_EQ(answered, want);
  EXPECT_EQ(answeredAtTurnEnd, want.size());
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_FALSE(requests[i].waiting()) << i;
    EXPECT_EQ(requests[i].finished, i == 2 || i == 7 ? 0 : 1) << i;
  }
  EXPECT_EQ(batch.waiting(), 0u);
}

// Waves of jobs of different sizes, each in one turn: the batch's room
// grows for a large one and is given back after a small one, and every
// verdict stays its own.
TEST_F(ECDSABatchTest, WavesOfEverySizeGetTheirOwnVerdicts) {
  ECDSABatch& batch = ECDSABatch::Of(context_);
  for (const int wave : {200, 1, 3, 150}) {
    SCOPED_TRACE(wave);
    answered.clear();
    std::vector<TestDeferral> requests(static_cast<size_t>(wave));
    std::vector<std::pair<http::Deferral*, bool>> want;
    for (int i = 0; i < wave; ++i) {
      const bool valid = (i * 7 + wave) % 3 != 0;
      batch.Add(Job(static_cast<uint8_t>(1 + i % 3), i, valid), requests[i],
                Record);
      want.emplace_back(&requests[i], valid);
    }
    loop_.RunOnce();
    EXPECT_EQ(answered, want);
  }
}

// A job added while the verdicts go out (the next request of a connection
// just answered), or after the turn's check (by work deferred in the
// turn), is verified in the next turn, which does not wait for the loop's
// next event (here a timer 5 s away: the loop has no context, whose tick
// would come sooner).
TEST_F(ECDSABatchTest, ALaterJobIsVerifiedInTheNextTurnWithoutWaiting) {
  http::EventLoop loop;
  ECDSABatch batch(loop);
  loop.After(std::chrono::seconds(5), [] {});
  TestDeferral first, next, deferred;
  alsoOnAnswer = [&](http::Deferral& later) {
    if (&later == &first) {
      batch.Add(Job(1, 2, false), next, Record);
      loop.Defer([&] { batch.Add(Job(2, 3, true), deferred, Record); });
    }
  };
  batch.Add(Job(1, 1, true), first, Record);
  const auto start = std::chrono::steady_clock::now();
  uv_run(loop.uv(), UV_RUN_ONCE);
  EXPECT_EQ(answered,
            (std::vector<std::pair<http::Deferral*, bool>>{{&first, true}}));
  EXPECT_EQ(batch.waiting(), 2u);
  uv_run(loop.uv(), UV_RUN_ONCE);
  EXPECT_EQ(answered, (std::vector<std::pair<http::Deferral*, bool>>{
                          {&first, true}, {&next, false}, {&deferred, true}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(batch.waiting(), 0u);
}

}  // namespace
}  // namespace orvanta::handlers
