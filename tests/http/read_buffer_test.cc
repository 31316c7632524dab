#include "http/read_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "http/block_pool.h"

namespace orvanta::http {
namespace {

constexpr size_t kKiB = 1024;

void Append(ReadBuffer& b, std::string_view bytes) {
  auto room = b.prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  b.commit(bytes.size());
}

TEST(ReadBufferTest, GrowsAsBytesArriveAndChargesTheBudget) {
  BlockPool pool;
  RequestBudget budget(4096 * kKiB, 0);
  ReadBuffer b;
  b.Attach(&pool, &budget, 4 * kKiB);
  b.Declare({true, 1 << 20});
  // The own small block is free of charge.
  ASSERT_TRUE(b.Reserve(4 * kKiB));
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_FALSE(b.pooled());
  Append(b, std::string(4 * kKiB, 'a'));
  // One class at a time, the bytes kept in place, the old room given back.
  ASSERT_TRUE(b.Reserve(5 * kKiB));
  EXPECT_EQ(b.capacity(), 16 * kKiB);
  EXPECT_EQ(budget.used(), 16 * kKiB);
  Append(b, std::string(12 * kKiB, 'b'));
  ASSERT_TRUE(b.Reserve(20 * kKiB));
  EXPECT_EQ(budget.used(), 32 * kKiB);
  EXPECT_EQ(b.view(), std::string(4 * kKiB, 'a') + std::string(12 * kKiB, 'b'));
  // Consumed bytes make room without growing.
  b.consume(15 * kKiB);
  ASSERT_TRUE(b.Reserve(30 * kKiB));
  EXPECT_EQ(b.capacity(), 32 * kKiB);
  EXPECT_EQ(b.view(), std::string(kKiB, 'b'));
  // Back in the own block once it fits there.
  b.Shrink();
  EXPECT_FALSE(b.pooled());
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(b.view(), std::string(kKiB, 'b'));
  b.Release();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(pool.keptBytes(), 48 * kKiB);
  pool.Tick(std::chrono::steady_clock::now() + BlockPool::kQuiet +
            std::chrono::milliseconds(1));
}

// A pooled buffer that grows takes from the budget only the room it adds:
// a body that fills 512 KiB and grows into the 1 MiB class needs 1 MiB in
// all, not the new block beside the old.
TEST(ReadBufferTest, GrowingTakesOnlyTheRoomItAdds) {
  BlockPool pool;
  RequestBudget budget(1024 * kKiB, 0);
  ReadBuffer b;
  b.Attach(&pool, &budget, 4 * kKiB);
  b.Declare({true, 1 << 20});
  ASSERT_TRUE(b.Reserve(512 * kKiB));
  Append(b, std::string(512 * kKiB, 'a'));
  EXPECT_EQ(budget.used(), 512 * kKiB);
  ASSERT_TRUE(b.Reserve(1024 * kKiB));
  EXPECT_EQ(budget.used(), 1024 * kKiB);
  EXPECT_EQ(budget.refused(), 0u);
  EXPECT_EQ(b.view(), std::string(512 * kKiB, 'a'));
  b.Release();
  EXPECT_EQ(budget.used(), 0u);
}

TEST(ReadBufferTest, RefusedRoomLeavesTheBufferAsItWas) {
  BlockPool pool;
  RequestBudget budget(64 * kKiB, 0);
  ReadBuffer b;
  b.Attach(&pool, &budget, 4 * kKiB);
  ASSERT_TRUE(b.Reserve(64 * kKiB));
  EXPECT_EQ(b.budgeted(), 64 * kKiB);
  Append(b, "held");
  EXPECT_FALSE(b.Reserve(65 * kKiB));
  EXPECT_TRUE(b.refused());
  EXPECT_EQ(b.view(), "held");
  EXPECT_EQ(budget.used(), 64 * kKiB);
  // As a Beast body it throws, which the body reader turns into an error.
  EXPECT_THROW(b.prepare(128 * kKiB), std::length_error);
  b.Release();
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_FALSE(b.refused());
}

// The reserve goes by what the whole request will hold, declared by the
// connection: a header still arriving is refused there, however small it
// is so far, while a complete 7 KB verify gets room.
TEST(ReadBufferTest, TheDeclaredNeedDecidesTheReserve) {
  BlockPool pool;
  RequestBudget budget(256 * kKiB, 32 * kKiB);
  ASSERT_TRUE(budget.TryTake(224 * kKiB, {true, 1 << 20}));  // all but it
  ReadBuffer header;
  header.Attach(&pool, &budget, 4 * kKiB);
  header.Declare({});
  Append(header, std::string(4 * kKiB, 'h'));
  EXPECT_FALSE(header.Reserve(10 * kKiB));
  EXPECT_TRUE(header.refused());
  EXPECT_FALSE(header.outOfMemory());
  EXPECT_EQ(header.view(), std::string(4 * kKiB, 'h'));

  ReadBuffer verify;
  verify.Attach(&pool, &budget, 4 * kKiB);
  verify.Declare({});
  Append(verify, "POST /api/verify HTTP/1.1\r\n");
  verify.Declare({true, 120 + 7 * 1024});
  ASSERT_TRUE(verify.Reserve(7 * kKiB));
  EXPECT_EQ(verify.budgeted(), 16 * kKiB);
  EXPECT_EQ(budget.used(), 240 * kKiB);
  // A request that announces a large body is judged by it, not by the
  // block it asks for now.
  verify.Declare({true, 100 * kKiB});
  EXPECT_FALSE(verify.Reserve(20 * kKiB));
  EXPECT_EQ(verify.budgeted(), 16 * kKiB);
  verify.Release();
  header.Release();
  budget.Give(224 * kKiB);
  EXPECT_EQ(budget.used(), 0u);
  pool.Tick(std::chrono::steady_clock::now() + BlockPool::kQuiet +
            std::chrono::milliseconds(1));
}

// NoMemory has no memory for a pooled block; the own small block is had.
void* NoMemory(size_t n) {
  return n < BlockPool::kClasses[0] ? std::malloc(n) : nullptr;
}
void FreeMemory(void* p) { std::free(p); }

TEST(ReadBufferTest, NoMemoryRefusesAndGivesTheRoomBack) {
  BlockPool pool(BlockAllocator{&NoMemory, &FreeMemory});
  RequestBudget budget(1 << 20, 0);
  ReadBuffer b;
  b.Attach(&pool, &budget, 4 * kKiB);
  b.Declare({true, 64 * kKiB});
  Append(b, "kept");
  EXPECT_FALSE(b.Reserve(64 * kKiB));
  EXPECT_TRUE(b.refused());
  EXPECT_TRUE(b.outOfMemory());
  EXPECT_EQ(b.view(), "kept");
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_THROW(b.prepare(64 * kKiB), std::length_error);
}

}  // namespace
}  // namespace orvanta::http
