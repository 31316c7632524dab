#include "http/read_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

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
  if (in_ == out_) {
    in_ = 0;
    out_ = 0;
  }
}

bool ReadBuffer::Reserve(size_t n) {
  if (n <= capacity_) {
    if (capacity_ - in_ < n) {
      // Room enough, but behind the bytes already consumed: move them down.
      std::memmove(data_, data_ + in_, size());
      out_ -= in_;
      in_ = 0;
    }
    return true;
  }
  if (n <= small_ && class_ < 0) {
    char* own = static_cast<char*>(std::malloc(small_));
    if (own == nullptr) {
      return false;
    }
    Adopt(own, small_, -1);
    return true;
  }
  const int c = pool_ == nullptr ? -1 : BlockPool::ClassFor(n);
  if (c < 0) {
    return false;
  }
  const size_t size = BlockPool::kClasses[static_cast<size_t>(c)];
  const size_t before = class_ >= 0 ? capacity_ : 0;
  if (!budget_->TryTake(size, size)) {
    refused_ = true;
    return false;
  }
  budget_->Give(before);
  Adopt(pool_->Take(c), size, c);
  return true;
}

bool ReadBuffer::GrowWhenFull(size_t first, size_t bound) {
  if (capacity_ > size()) {
    return true;
  }
  const size_t grown = std::max(first, capacity_ * 2);
  return Reserve(std::min(grown, std::max(bound, size() + 1)));
}

void ReadBuffer::Adopt(char* block, size_t capacity, int c) {
  const size_t held = size();
  if (held > 0) {
    std::memcpy(block, data_ + in_, held);
  }
  if (class_ >= 0) {
    pool_->Give(class_, data_, *budget_);
  } else {
    std::free(data_);
  }
  data_ = block;
  capacity_ = capacity;
  class_ = c;
  in_ = 0;
  out_ = held;
}

void ReadBuffer::Shrink(size_t keep) {
  if (class_ < 0 || capacity_ <= keep || size() > small_) {
    return;
  }
  char* own = static_cast<char*>(std::malloc(small_));
  if (own == nullptr) {
    return;
  }
  budget_->Give(capacity_);
  Adopt(own, small_, -1);
}

void ReadBuffer::Release() {
  if (class_ >= 0) {
    budget_->Give(capacity_);
    pool_->Give(class_, data_, *budget_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  capacity_ = 0;
  in_ = 0;
  out_ = 0;
  class_ = -1;
}

}  // namespace orvanta::http
