#include "signature/key_cache.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace orvanta::signature {
namespace {

// Each value records the key it was made for, so that a hit on another
// key's entry shows.
struct Tagged {
  int key;
};

using SmallCache = KeyCache<Tagged, 40>;

std::vector<uint8_t> Key(int id, size_t len = 33) {
  std::vector<uint8_t> k(len, 0xA5);
  k[0] = static_cast<uint8_t>(id);
  k[len - 1] = static_cast<uint8_t>(id >> 8);
  return k;
}

// Admit looks `key` up and, on a miss, inserts it as the service does, twice
// if need be; returns true on a hit.
bool Use(SmallCache* cache, const std::vector<uint8_t>& key, int id) {
  uint64_t hash;
  if (Tagged* v = cache->Find(key, &hash)) {
    EXPECT_EQ(v->key, id);
    return true;
  }
  Tagged* slot = cache->Insert(key, hash);
  if (slot != nullptr) {
    slot->key = id;
  }
  return false;
}

void Admit(SmallCache* cache, const std::vector<uint8_t>& key, int id) {
  for (int i = 0; i < 2; ++i) {
    uint64_t hash;
    ASSERT_EQ(cache->Find(key, &hash), nullptr);
    if (Tagged* slot = cache->Insert(key, hash)) {
      slot->key = id;
      return;
    }
  }
  FAIL() << "key " << id << " not admitted on its second miss";
}

TEST(KeyCacheTest, AdmittedOnTheSecondMissAndFoundByItsBytesOnly) {
  SmallCache cache(8);
  const auto key = Key(1);
  uint64_t hash;
  EXPECT_EQ(cache.Find(key, &hash), nullptr);
  EXPECT_EQ(cache.Insert(key, hash), nullptr) << "admitted on its first miss";
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.Find(key, &hash), nullptr);
  Tagged* slot = cache.Insert(key, hash);
  ASSERT_NE(slot, nullptr);
  slot->key = 1;
  EXPECT_EQ(cache.size(), 1u);
  ASSERT_NE(cache.Find(key, &hash), nullptr);

  // Keys that differ in one byte, or are a prefix or an extension of it, or
  // are empty: never the held entry.
  std::vector<std::vector<uint8_t>> others;
  for (size_t i = 0; i < key.size(); ++i) {
    for (uint8_t flip : {0x01, 0x80}) {
      auto k = key;
      k[i] ^= flip;
      others.push_back(k);
    }
  }
  others.push_back(std::vector<uint8_t>(key.begin(), key.end() - 1));
  auto longer = key;
  longer.push_back(0);
  others.push_back(longer);
  others.push_back({});
  for (const auto& k : others) {
    EXPECT_EQ(cache.Find(k, &hash), nullptr);
  }
  // A key longer than the entries hold is never admitted.
  const auto tooLong = Key(2, 41);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(cache.Find(tooLong, &hash), nullptr);
    EXPECT_EQ(cache.Insert(tooLong, hash), nullptr);
  }
}

TEST(KeyCacheTest, FullCacheReplacesTheKeyNotUsedLately) {
  constexpr int kCap = 4;
  SmallCache cache(kCap);
  for (int id = 0; id < kCap; ++id) {
    Admit(&cache, Key(id), id);
  }
  ASSERT_EQ(cache.size(), size_t{kCap});
  // Keys 0 to 2 are used; 3 is not, so the next admitted key takes its place.
  for (int id = 0; id < 3; ++id) {
    EXPECT_TRUE(Use(&cache, Key(id), id));
  }
  Admit(&cache, Key(100), 100);
  EXPECT_EQ(cache.size(), size_t{kCap});
  uint64_t hash;
  EXPECT_EQ(cache.Find(Key(3), &hash), nullptr);
  for (int id : {0, 1, 2, 100}) {
    Tagged* v = cache.Find(Key(id), &hash);
    ASSERT_NE(v, nullptr) << id;
    EXPECT_EQ(v->key, id);
  }
}

TEST(KeyCacheTest, KeysMetOnceDoNotPushOutTheKeysInUse) {
  SmallCache cache(4);
  Admit(&cache, Key(1), 1);
  for (int id = 1000; id < 5000; ++id) {
    EXPECT_FALSE(Use(&cache, Key(id, 40), id));
  }
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(Use(&cache, Key(1), 1));
}

// Random traffic over more keys than the cache holds, with lengths that
// differ and a capacity whose buckets collide often: never more entries
// than the bound, and every hit is the entry of its own key.
TEST(KeyCacheTest, BoundAndIdentityUnderRandomTraffic) {
  for (size_t cap : {1, 3, 8, 64}) {
    SCOPED_TRACE("capacity " + std::to_string(cap));
    SmallCache cache(cap);
    const size_t bound = cache.MemoryBound();
    EXPECT_GE(bound, cap * SmallCache::EntryBytes());
    std::mt19937 rng(static_cast<unsigned>(cap));
    std::vector<std::vector<uint8_t>> keys;
    for (int id = 0; id < 200; ++id) {
      keys.push_back(Key(id, 2 + id % 39));
    }
    int hits = 0;
    for (int step = 0; step < 20000; ++step) {
      // Mostly a few hot keys, sometimes any of them.
      const int id = (rng() % 4 == 0) ? static_cast<int>(rng() % keys.size())
                                      : static_cast<int>(rng() % (cap + 2));
      hits += Use(&cache, keys[id], id);
      ASSERT_LE(cache.size(), cap);
    }
    EXPECT_GT(hits, 0);
    EXPECT_EQ(cache.MemoryBound(), bound);
  }
}

}  // namespace
}  // namespace orvanta::signature
