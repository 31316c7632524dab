#ifndef ORVANTA_HTTP_BLOCK_POOL_H_
#define ORVANTA_HTTP_BLOCK_POOL_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <utility>
#include <vector>

#include "http/request_budget.h"

namespace orvanta::http {

// BlockAllocator is where a pool's memory comes from: the system's malloc
// and free, or a test's allocator that fails on demand.
struct BlockAllocator {
  void* (*allocate)(size_t bytes);
  void (*release)(void* block);

  // System is malloc and free.
  static BlockAllocator System();
};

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

  explicit BlockPool(BlockAllocator allocator = BlockAllocator::System())
      : allocator_(allocator) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();

  // ClassFor is the smallest class holding `n` bytes, or -1 past the
  // largest.
  static int ClassFor(size_t n);

  // Take returns a block of class `c`, kept or new; nullptr when the
  // allocator fails, even after the pool has freed what it keeps.
  [[nodiscard]] char* Take(int c);
  // Give takes a block of class `c` back: kept while the pool holds less
  // than kKeepBytes and `budget`'s bytes in use plus every pool's kept
  // bytes stay within its limit, freed otherwise (and when there is no
  // memory to list it). It cannot fail.
  void Give(int c, char* block, const RequestBudget& budget);

  // Tick is called by the loop's tick: once no block has been taken or
  // given back for kQuiet after a busy spell, every kept block is freed and
  // the allocator is asked to return its free memory to the system
  // (malloc_trim; not in a sanitizer's build, whose malloc is its own),
  // what the loop's ended connections freed included.
  void Tick(std::chrono::steady_clock::time_point now);

  // allocator is where the pool's memory comes from; a connection's own
  // small buffer comes from there too, outside the budget.
  const BlockAllocator& allocator() const { return allocator_; }

  size_t keptBytes() const { return kept_; }
  // keptEverywhere is what every loop's pool keeps.
  static size_t keptEverywhere() {
    return keptAll_.load(std::memory_order_relaxed);
  }

 private:
  void FreeAll();

  BlockAllocator allocator_;
  std::array<std::vector<char*>, kClasses.size()> free_;
  size_t kept_ = 0;
  static std::atomic<size_t> keptAll_;
  bool dirty_ = false;  // blocks were used or freed since the last trim
  std::chrono::steady_clock::time_point lastUse_;
};

// BlockError says why a BudgetedBlock could not be had.
enum class BlockError {
  kRefused,   // the request budget has no room for it
  kNoMemory,  // the allocation failed
};

// BudgetedBlock is one pooled block whose room is taken from a
// RequestBudget: the budget's arithmetic in one place. Acquire takes the
// room and the block, both or neither; Release (or the destructor) gives
// the room back and the block to its pool. Used on the pool's loop only.
class BudgetedBlock {
 public:
  BudgetedBlock() = default;
  BudgetedBlock(BudgetedBlock&& other) noexcept { *this = std::move(other); }
  BudgetedBlock& operator=(BudgetedBlock&& other) noexcept;
  ~BudgetedBlock() { Release(); }

  // Acquire takes a block of class `c` from `pool` with its room from
  // `budget`, for a request whose need is `need`. kRefused when the budget
  // refuses (the refusal is counted there), kNoMemory when the pool cannot
  // allocate (the room is given back); nothing is held then.
  [[nodiscard]] static std::expected<BudgetedBlock, BlockError> Acquire(
      BlockPool& pool, RequestBudget& budget, int c, const RequestNeed& need);

  // Grow takes a block of class `c` for the same request, larger than this
  // one, taking from the budget only the room beyond this block's: this
  // block's room moves into the new one, and this block then goes back to
  // its pool with no room to give as it is released (the caller copies its
  // bytes first). Fails as Acquire does, with this block unchanged. So a
  // buffer that grows by one class takes only the difference, not the new
  // block's whole size beside the old one's.
  [[nodiscard]] std::expected<BudgetedBlock, BlockError> Grow(
      int c, const RequestNeed& need);

  // Release gives the room back, then the block to its pool (which keeps
  // it only while the budget's limit leaves room for it); a block that
  // holds nothing is left as it is.
  void Release();

  char* data() const { return data_; }
  // size is the block's size, which is also the room it holds (but for a
  // block grown out of, which holds none).
  size_t size() const {
    return data_ == nullptr ? 0 : BlockPool::kClasses[static_cast<size_t>(c_)];
  }
  int sizeClass() const { return c_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  char* data_ = nullptr;
  int c_ = -1;
  BlockPool* pool_ = nullptr;
  RequestBudget* budget_ = nullptr;
  size_t room_ = 0;  // of the budget
};

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_BLOCK_POOL_H_
