#include "http/read_buffer.h"

#include <gtest/gtest.h>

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

TEST(BlockPoolTest, ClassesAndBoundedKeeping) {
  EXPECT_EQ(BlockPool::ClassFor(1), 0);
  EXPECT_EQ(BlockPool::ClassFor(16 * kKiB), 0);
  EXPECT_EQ(BlockPool::ClassFor(16 * kKiB + 1), 1);
  EXPECT_EQ(BlockPool::ClassFor(1024 * kKiB), 6);
  EXPECT_EQ(BlockPool::ClassFor(1024 * kKiB + 1), -1);

  BlockPool pool;
  RequestBudget budget(64 << 20, 0);
  // A block given back is the next one taken: no new allocation.
  char* a = pool.Take(6);
  pool.Give(6, a, budget);
  EXPECT_EQ(pool.keptBytes(), 1024 * kKiB);
  EXPECT_EQ(pool.Take(6), a);
  EXPECT_EQ(pool.keptBytes(), 0u);
  // Past kKeepBytes, blocks are freed instead of kept.
  std::vector<char*> blocks;
  for (size_t i = 0; i < BlockPool::kKeepBytes >> 20; ++i) {
    blocks.push_back(pool.Take(6));
  }
  for (char* b : blocks) {
    pool.Give(6, b, budget);
  }
  pool.Give(6, a, budget);
  EXPECT_EQ(pool.keptBytes(), BlockPool::kKeepBytes);
  EXPECT_EQ(BlockPool::keptEverywhere(), BlockPool::kKeepBytes);
  // Quiet for a while: everything kept goes back to the system.
  const auto later = std::chrono::steady_clock::now() + BlockPool::kQuiet +
                     std::chrono::milliseconds(1);
  pool.Tick(later);
  EXPECT_EQ(pool.keptBytes(), 0u);
  EXPECT_EQ(BlockPool::keptEverywhere(), 0u);
}

// The pools keep no more than the budget's limit leaves beside the bytes in
// use: kept and used together stay within it.
TEST(BlockPoolTest, KeepsOnlyWhatTheBudgetLeaves) {
  BlockPool pool;
  RequestBudget budget(3 << 20, 0);
  ASSERT_TRUE(budget.TryTake(1 << 20, 1 << 20));
  pool.Give(6, pool.Take(6), budget);  // 1 used + 1 kept: within 3
  pool.Give(6, pool.Take(6), budget);  // the same block again
  char* b = pool.Take(6);
  char* c = pool.Take(6);
  pool.Give(6, b, budget);  // 1 used + 1 kept
  pool.Give(6, c, budget);  // 1 used + 2 kept: within 3
  EXPECT_EQ(pool.keptBytes(), size_t{2} << 20);
  ASSERT_TRUE(budget.TryTake(1 << 20, 1 << 20));
  char* d = pool.Take(6);
  char* e = pool.Take(6);
  char* f = pool.Take(6);   // a new one
  pool.Give(6, d, budget);  // 2 used + 1 kept
  pool.Give(6, e, budget);  // would be 2 + 2 > 3: freed
  pool.Give(6, f, budget);  // freed
  EXPECT_EQ(pool.keptBytes(), size_t{1} << 20);
  budget.Give(2 << 20);
}

TEST(ReadBufferTest, GrowsAsBytesArriveAndChargesTheBudget) {
  BlockPool pool;
  RequestBudget budget(4096 * kKiB, 0);
  ReadBuffer b;
  b.Attach(&pool, &budget, 4 * kKiB);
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
  b.Shrink(0);
  EXPECT_FALSE(b.pooled());
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(b.view(), std::string(kKiB, 'b'));
  b.Release();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(pool.keptBytes(), 48 * kKiB);
  pool.Tick(std::chrono::steady_clock::now() + BlockPool::kQuiet +
            std::chrono::milliseconds(1));
}

TEST(ReadBufferTest, RefusedRoomLeavesTheBufferAsItWas) {
  BlockPool pool;
  RequestBudget budget(64 * kKiB, 0);
  ReadBuffer b;
  b.Attach(&pool, &budget, 4 * kKiB);
  ASSERT_TRUE(b.Reserve(64 * kKiB));
  Append(b, "held");
  EXPECT_FALSE(b.Reserve(65 * kKiB));
  EXPECT_TRUE(b.refused());
  EXPECT_EQ(b.view(), "held");
  EXPECT_EQ(budget.used(), 64 * kKiB);
  // As a Beast body it throws, which the body reader turns into an error.
  EXPECT_THROW(b.prepare(128 * kKiB), std::length_error);
  b.Release();
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace orvanta::http
