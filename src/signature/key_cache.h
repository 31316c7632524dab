#ifndef ORVANTA_SIGNATURE_KEY_CACHE_H_
#define ORVANTA_SIGNATURE_KEY_CACHE_H_

// KeyCache: a bounded cache of what a verifier derives from a public key,
// keyed by the key's decoded bytes.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <span>
#include <vector>

namespace orvanta::signature {

// KeyHash is a seeded 64-bit hash of `bytes` that only picks a bucket: a
// hit is decided by comparing the whole key. Its products are independent
// of each other, so 1952 bytes take about a hundred nanoseconds.
inline uint64_t KeyHash(uint64_t seed, std::span<const uint8_t> bytes) {
  const auto mix = [](uint64_t a, uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
  };
  constexpr uint64_t kOdd0 = 0x9E3779B97F4A7C15;
  constexpr uint64_t kOdd1 = 0xD6E8FEB86659FD93;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  uint64_t acc0 = seed;
  uint64_t acc1 = ~seed;
  uint64_t w[4];
  for (; n >= 32; n -= 32, p += 32) {
    std::memcpy(w, p, 32);
    acc0 += mix(w[0] ^ seed ^ kOdd0, w[1] ^ kOdd1);
    acc1 += mix(w[2] ^ seed ^ kOdd1, w[3] ^ kOdd0);
  }
  std::memset(w, 0, sizeof(w));
  if (n != 0) {
    std::memcpy(w, p, n);
  }
  acc0 += mix(w[0] ^ seed ^ kOdd0, w[1] ^ kOdd1);
  acc1 += mix(w[2] ^ seed ^ kOdd1, w[3] ^ kOdd0);
  return mix(acc0 ^ bytes.size(), acc1 ^ kOdd0);
}

// KeyCache holds up to `capacity` values, each for one key of at most
// kMaxKeyBytes bytes. A value is found only by a key of exactly the same
// bytes. A key is admitted on its second miss: the first only leaves its
// hash in a small table (four slots per entry, direct-mapped), so keys met
// once, however many, neither cost the writing of an entry nor push out the
// keys in use. When full, an admitted key takes the place of one not used
// lately (CLOCK: a hit sets an entry's mark, the hand clears marks and takes
// the first unmarked entry). Entries are allocated as keys are admitted and
// reused afterwards, so a full cache allocates nothing; memory never
// exceeds MemoryBound(). Not thread-safe: each thread (each event loop) has
// its own.
template <class Value, size_t kMaxKeyBytes>
class KeyCache {
 public:
  // KeyCache holds at most `capacity` (at least 1) entries.
  explicit KeyCache(size_t capacity)
      : capacity_(capacity < 1 ? 1 : capacity),
        buckets_(std::bit_ceil(capacity_), -1),
        missed_(kMissSlotsPerEntry * std::bit_ceil(capacity_), 0),
        seed_(Seed()) {
    entries_.reserve(capacity_);
  }
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // Find returns the value held for `key`, marked as used, or null. Sets
  // *hash for a following Insert of the same key.
  Value* Find(std::span<const uint8_t> key, uint64_t* hash) {
    *hash = KeyHash(seed_, key);
    for (int32_t i = buckets_[Bucket(*hash)]; i >= 0; i = entries_[i]->next) {
      Entry& e = *entries_[i];
      if (e.hash == *hash && e.keyLen == key.size() &&
          (key.empty() || std::memcmp(e.key, key.data(), key.size()) == 0)) {
        e.used = true;
        return &e.value;
      }
    }
    return nullptr;
  }

  // Insert is called after Find missed `key` (hash from Find). On the
  // key's first miss lately, or when the key is longer than kMaxKeyBytes or
  // no entry can be allocated, it returns null: the caller computes the
  // value for itself. Otherwise it makes room for the key and returns its
  // value for the caller to fill before the next call; the entry it
  // replaces is gone.
  Value* Insert(std::span<const uint8_t> key, uint64_t hash) {
    if (key.size() > kMaxKeyBytes) {
      return nullptr;
    }
    // Tag 0 marks an empty slot, so a tag is never 0.
    uint32_t& seen = missed_[(hash >> 32) & (missed_.size() - 1)];
    const uint32_t tag = static_cast<uint32_t>(hash) | 1;
    if (seen != tag) {
      seen = tag;
      return nullptr;
    }
    seen = 0;
    int32_t i;
    if (entries_.size() < capacity_) {
      std::unique_ptr<Entry> e(new (std::nothrow) Entry);
      if (e == nullptr) {
        return nullptr;
      }
      i = static_cast<int32_t>(entries_.size());
      entries_.push_back(std::move(e));
    } else {
      i = Victim();
      Unlink(i);
    }
    Entry& e = *entries_[i];
    e.hash = hash;
    e.keyLen = static_cast<uint32_t>(key.size());
    if (!key.empty()) {
      std::memcpy(e.key, key.data(), key.size());
    }
    e.used = false;
    int32_t& head = buckets_[Bucket(hash)];
    e.next = head;
    head = i;
    return &e.value;
  }

  // size is the number of keys held.
  size_t size() const { return entries_.size(); }
  size_t capacity() const { return capacity_; }

  // EntryBytes is the memory of one entry: the value, the key and the
  // bookkeeping.
  static constexpr size_t EntryBytes() { return sizeof(Entry); }

  // MemoryBound is the most this cache ever holds: every entry, the
  // pointers to them, the bucket heads and the table of missed keys.
  size_t MemoryBound() const {
    return sizeof(*this) +
           capacity_ * (sizeof(Entry) + sizeof(std::unique_ptr<Entry>)) +
           buckets_.size() * sizeof(int32_t) +
           missed_.size() * sizeof(uint32_t);
  }

 private:
  struct Entry {
    Value value;
    uint64_t hash;
    int32_t next;  // the next entry of the bucket, or -1
    uint32_t keyLen;
    bool used;
    uint8_t key[kMaxKeyBytes];
  };

  static constexpr size_t kMissSlotsPerEntry = 4;

  static uint64_t Seed() {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }

  size_t Bucket(uint64_t hash) const { return hash & (buckets_.size() - 1); }

  // Victim advances the hand past marked entries, clearing their marks, and
  // returns the first unmarked one.
  int32_t Victim() {
    for (;;) {
      Entry& e = *entries_[hand_];
      const int32_t i = static_cast<int32_t>(hand_);
      hand_ = hand_ + 1 == entries_.size() ? 0 : hand_ + 1;
      if (!e.used) {
        return i;
      }
      e.used = false;
    }
  }

  // Unlink takes entry i out of its bucket's list.
  void Unlink(int32_t i) {
    int32_t* link = &buckets_[Bucket(entries_[i]->hash)];
    while (*link != i) {
      link = &entries_[*link]->next;
    }
    *link = entries_[i]->next;
  }

  const size_t capacity_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<int32_t> buckets_;  // the first entry of each bucket, or -1
  std::vector<uint32_t> missed_;  // tags of keys that missed once lately
  size_t hand_ = 0;
  const uint64_t seed_;
};

}  // namespace orvanta::signature

#endif  // ORVANTA_SIGNATURE_KEY_CACHE_H_
