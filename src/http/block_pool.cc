#include "http/block_pool.h"

#include <malloc.h>

#include <cstdlib>
#include <new>
#include <utility>

#include "http/request_budget.h"

namespace orvanta::http {

namespace {

void* SystemAllocate(size_t bytes) { return std::malloc(bytes); }
void SystemRelease(void* block) { std::free(block); }

}  // namespace

BlockAllocator BlockAllocator::System() {
  return {&SystemAllocate, &SystemRelease};
}

std::atomic<size_t> BlockPool::keptAll_{0};

BlockPool::~BlockPool() { FreeAll(); }

int BlockPool::ClassFor(size_t n) {
  for (size_t c = 0; c < kClasses.size(); ++c) {
    if (n <= kClasses[c]) {
      return static_cast<int>(c);
    }
  }
  return -1;
}

char* BlockPool::Take(int c) {
  lastUse_ = std::chrono::steady_clock::now();
  dirty_ = true;
  auto& list = free_[static_cast<size_t>(c)];
  if (!list.empty()) {
    char* block = list.back();
    list.pop_back();
    kept_ -= kClasses[static_cast<size_t>(c)];
    keptAll_.fetch_sub(kClasses[static_cast<size_t>(c)],
                       std::memory_order_relaxed);
    return block;
  }
  const size_t size = kClasses[static_cast<size_t>(c)];
  if (void* block = allocator_.allocate(size)) {
    return static_cast<char*>(block);
  }
  // What the pool keeps of other classes may be what the system lacks.
  FreeAll();
  return static_cast<char*>(allocator_.allocate(size));
}

void BlockPool::Give(int c, char* block, const RequestBudget& budget) {
  lastUse_ = std::chrono::steady_clock::now();
  dirty_ = true;
  const size_t size = kClasses[static_cast<size_t>(c)];
  if (kept_ + size <= kKeepBytes &&
      budget.used() + keptEverywhere() + size <= budget.limit()) {
    try {
      free_[static_cast<size_t>(c)].push_back(block);
      kept_ += size;
      keptAll_.fetch_add(size, std::memory_order_relaxed);
      return;
    } catch (const std::bad_alloc&) {
      // No memory for the list: the block goes back to the system.
    }
  }
  allocator_.release(block);
}

void BlockPool::Tick(std::chrono::steady_clock::time_point now) {
  if (!dirty_ || now - lastUse_ < kQuiet) {
    return;
  }
  FreeAll();
  dirty_ = false;
  // The allocator keeps freed memory for reuse; after a wave of large
  // requests, give it back. Under a sanitizer malloc is the sanitizer's
  // own: the C library's heap, never set up, has nothing to give back, and
  // its first trims, from several loops at once, race in its setup and
  // crash there.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  malloc_trim(0);
#endif
}

void BlockPool::FreeAll() {
  for (auto& list : free_) {
    for (char* block : list) {
      allocator_.release(block);
    }
    list.clear();
    list.shrink_to_fit();
  }
  keptAll_.fetch_sub(kept_, std::memory_order_relaxed);
  kept_ = 0;
}

BudgetedBlock& BudgetedBlock::operator=(BudgetedBlock&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    c_ = std::exchange(other.c_, -1);
    room_ = std::exchange(other.room_, 0);
    pool_ = other.pool_;
    budget_ = other.budget_;
  }
  return *this;
}

std::expected<BudgetedBlock, BlockError> BudgetedBlock::Acquire(
    BlockPool& pool, RequestBudget& budget, int c, const RequestNeed& need) {
  const size_t size = BlockPool::kClasses[static_cast<size_t>(c)];
  if (!budget.TryTake(size, need)) {
    return std::unexpected(BlockError::kRefused);
  }
  char* data = pool.Take(c);
  if (data == nullptr) {
    budget.Give(size);
    return std::unexpected(BlockError::kNoMemory);
  }
  BudgetedBlock block;
  block.data_ = data;
  block.c_ = c;
  block.pool_ = &pool;
  block.budget_ = &budget;
  block.room_ = size;
  return block;
}

std::expected<BudgetedBlock, BlockError> BudgetedBlock::Grow(
    int c, const RequestNeed& need) {
  const size_t size = BlockPool::kClasses[static_cast<size_t>(c)];
  const size_t more = size > room_ ? size - room_ : 0;
  if (more > 0 && !budget_->TryTake(more, need)) {
    return std::unexpected(BlockError::kRefused);
  }
  char* data = pool_->Take(c);
  if (data == nullptr) {
    budget_->Give(more);
    return std::unexpected(BlockError::kNoMemory);
  }
  BudgetedBlock block;
  block.data_ = data;
  block.c_ = c;
  block.pool_ = pool_;
  block.budget_ = budget_;
  block.room_ = room_ + more;
  room_ = 0;
  return block;
}

void BudgetedBlock::Release() {
  if (data_ == nullptr) {
    return;
  }
  budget_->Give(std::exchange(room_, 0));
  pool_->Give(c_, std::exchange(data_, nullptr), *budget_);
  c_ = -1;
}

}  // namespace orvanta::http
