#include "server/block_pool.h"

#include <malloc.h>

#include <cstdlib>

namespace orvanta::server {

BlockPool::BlockPool() {
  // Blocks up to the largest class come from the heap rather than from a
  // mapping of their own, and a free does not hand the heap's top back at
  // once: a wave of large bodies then costs no map, unmap and page faults
  // per body. Tick gives the memory back once the loop is quiet.
  static const bool tuned = [] {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    return true;
  }();
  (void)tuned;
}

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
    return block;
  }
  return static_cast<char*>(std::malloc(kClasses[static_cast<size_t>(c)]));
}

void BlockPool::Give(int c, char* block) {
  lastUse_ = std::chrono::steady_clock::now();
  dirty_ = true;
  const size_t size = kClasses[static_cast<size_t>(c)];
  if (kept_ + size <= kKeepBytes) {
    free_[static_cast<size_t>(c)].push_back(block);
    kept_ += size;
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
  kept_ = 0;
}

}  // namespace orvanta::server
