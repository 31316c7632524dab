#include "http/block_pool.h"

#include <malloc.h>

#include <cstdlib>

#include "http/request_budget.h"

namespace orvanta::http {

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
  return static_cast<char*>(std::malloc(kClasses[static_cast<size_t>(c)]));
}

void BlockPool::Give(int c, char* block, const RequestBudget& budget) {
  lastUse_ = std::chrono::steady_clock::now();
  dirty_ = true;
  const size_t size = kClasses[static_cast<size_t>(c)];
  if (kept_ + size <= kKeepBytes &&
      budget.used() + keptEverywhere() + size <= budget.limit()) {
    free_[static_cast<size_t>(c)].push_back(block);
    kept_ += size;
    keptAll_.fetch_add(size, std::memory_order_relaxed);
    return;
  }
  std::free(block);
}

void BlockPool::Tick(std::chrono::steady_clock::time_point now) {
  if (!dirty_ || now - lastUse_ < kQuiet) {
    return;
  }
  FreeAll();
  dirty_ = false;
  // The allocator keeps freed memory for reuse; after a wave of large
  // requests, give it back.
  malloc_trim(0);
}

void BlockPool::FreeAll() {
  for (auto& list : free_) {
    for (char* block : list) {
      std::free(block);
    }
    list.clear();
    list.shrink_to_fit();
  }
  keptAll_.fetch_sub(kept_, std::memory_order_relaxed);
  kept_ = 0;
}

}  // namespace orvanta::http
