#ifndef ORVANTA_HTTP_BLOCK_POOL_H_
#define ORVANTA_HTTP_BLOCK_POOL_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <vector>

namespace orvanta::http {

class RequestBudget;

// BlockPool keeps one event loop's request buffers: fixed-size blocks in
// classes of 16 KiB doubling up to 1 MiB, so a large body costs no map and
// unmap per request. Only the loop's thread uses it. What it keeps is
// bounded: kKeepBytes per loop, and no more than leaves the bytes in use
// and kept by every loop within the request budget's limit; all of it goes
// back to the system once the loop has been quiet for a while (see Tick).
class BlockPool {
 public:
  static constexpr std::array<size_t, 7> kClasses = {
      16 << 10, 32 << 10, 64 << 10, 128 << 10, 256 << 10, 512 << 10, 1 << 20};
  static constexpr size_t kKeepBytes = 32 << 20;
  static constexpr auto kQuiet = std::chrono::seconds(2);

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();

  // ClassFor is the smallest class holding `n` bytes, or -1 past the
  // largest.
  static int ClassFor(size_t n);

  // Take returns a block of class `c`, kept or new.
  char* Take(int c);
  // Give takes a block of class `c` back: kept while the pool holds less
  // than kKeepBytes and `budget`'s bytes in use plus every pool's kept
  // bytes stay within its limit, freed otherwise.
  void Give(int c, char* block, const RequestBudget& budget);

  // Tick is called by the loop's tick: once no block has been taken or
  // given back for kQuiet after a busy spell, every kept block is freed and
  // the allocator is asked to return its free memory to the system
  // (malloc_trim), what the loop's ended connections freed included.
  void Tick(std::chrono::steady_clock::time_point now);

  size_t keptBytes() const { return kept_; }
  // keptEverywhere is what every loop's pool keeps.
  static size_t keptEverywhere() {
    return keptAll_.load(std::memory_order_relaxed);
  }

 private:
  void FreeAll();

  std::array<std::vector<char*>, kClasses.size()> free_;
  size_t kept_ = 0;
  static std::atomic<size_t> keptAll_;
  bool dirty_ = false;  // blocks were used or freed since the last trim
  std::chrono::steady_clock::time_point lastUse_;
};

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_BLOCK_POOL_H_
