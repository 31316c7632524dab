/*
 * Keeps the unread bytes contiguous between in_ and out_, with free room behind them. prepare,
 * commit and consume move these offsets; growth goes through Reserve, which compacts in place,
 * takes the own block or moves to a pooled one by way of Adopt. Attach must come before the first
 * allocation, because FreeOwn chooses the deallocator by pool_.
 */
#include "http/read_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace orvanta::http {

void ReadBuffer::Attach(BlockPool* pool, RequestBudget* budget, size_t small) {
  pool_ = pool;
  budget_ = budget;
  small_ = small;
}

ReadBuffer::mutable_buffers_type ReadBuffer::prepare(size_t n) {
  if (capacity_ - out_ < n && !Reserve(size() + n)) {
    throw std::length_error("request budget spent");
  }
  return {data_ + out_, n};
}

void ReadBuffer::commit(size_t n) { out_ += std::min(n, capacity_ - out_); }

void ReadBuffer::consume(size_t n) {
  in_ += std::min(n, size());
  // An emptied buffer rewinds to the front, so the next prepare has the whole capacity without a
  // memmove.
  if (in_ == out_) {
    in_ = 0;
    out_ = 0;
  }
}

char* ReadBuffer::AllocateOwn() const {
  return static_cast<char*>(pool_ != nullptr
                                ? pool_->allocator().allocate(small_)
                                : std::malloc(small_));
}

void ReadBuffer::FreeOwn(char* own) const {
  if (own == nullptr) {
    return;
  }
  if (pool_ != nullptr) {
    pool_->allocator().release(own);
  } else {
    std::free(own);
  }
}

bool ReadBuffer::HaveOwn() {
  if (own_ == nullptr) {
    own_ = AllocateOwn();
  }
  return own_ != nullptr;
}

bool ReadBuffer::Refuse(bool outOfMemory) {
  refused_ = true;
  outOfMemory_ = outOfMemory;
  return false;
}

bool ReadBuffer::Reserve(size_t n) {
  if (n <= capacity_) {
    // With capacity 4096, in_ 1000 and out_ 4000, Reserve(3500) moves 3000 bytes, as only 3096 lie
    // from in_ onwards.
    if (capacity_ - in_ < n) {
      // Room enough, but behind the bytes already consumed: move them down.
      std::memmove(data_, data_ + in_, size());
      out_ -= in_;
      in_ = 0;
    }
    return true;
  }
  if (n <= small_ && !pooled()) {
    if (!HaveOwn()) {
      return Refuse(true);
    }
    Adopt(own_, small_, BudgetedBlock());
    return true;
  }
  const int c = pool_ == nullptr ? -1 : BlockPool::ClassFor(n);
  // Too large a size, or a buffer without a pool, fails without setting refused_, which marks only
  // budget and memory refusals.
  if (c < 0) {
    return false;
  }
  // A pooled buffer that grows takes only the room it adds.
  auto block = pooled() ? block_.Grow(c, need_)
                        : BudgetedBlock::Acquire(*pool_, *budget_, c, need_);
  if (!block) {
    return Refuse(block.error() == BlockError::kNoMemory);
  }
  char* data = block->data();
  const size_t size = block->size();
  Adopt(data, size, std::move(*block));
  return true;
}

bool ReadBuffer::GrowWhenFull(size_t first, size_t bound) {
  if (capacity_ > size()) {
    return true;
  }
  const size_t grown = std::max(first, capacity_ * 2);
  // A full 4096-byte buffer with bound 6000 asks for 6000, not 8192; with bound 4096 it asks for
  // 4097, so that the next read has room.
  return Reserve(std::min(grown, std::max(bound, size() + 1)));
}

void ReadBuffer::Adopt(char* data, size_t capacity, BudgetedBlock block) {
  const size_t held = size();
  if (held > 0) {
    std::memcpy(data, data_ + in_, held);
  }
  // The old pooled block, if any, goes back as `block` leaves; the own
  // block stays for the way back.
  std::swap(block_, block);
  data_ = data;
  capacity_ = capacity;
  in_ = 0;
  out_ = held;
}

void ReadBuffer::Shrink(size_t keep) {
  if (!pooled() || capacity_ <= keep || size() > small_) {
    return;
  }
  // Failing to get the own block is no refusal: the bytes stay in the pooled block and refused_ is
  // untouched.
  if (HaveOwn()) {
    Adopt(own_, small_, BudgetedBlock());
  }
}

void ReadBuffer::Release() {
  block_.Release();
  FreeOwn(std::exchange(own_, nullptr));
  data_ = nullptr;
  capacity_ = 0;
  in_ = 0;
  out_ = 0;
  refused_ = false;
  outOfMemory_ = false;
}

}  // namespace orvanta::http
