#ifndef ORVANTA_HTTP_READ_BUFFER_H_
#define ORVANTA_HTTP_READ_BUFFER_H_

// A connection's contiguous buffer of request bytes.

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <string_view>

#include "http/block_pool.h"
#include "http/request_budget.h"

namespace orvanta::http {

// ReadBuffer is a contiguous buffer of request bytes (a Beast DynamicBuffer,
// so it also serves as a parser's body). It starts in a small block of its
// own; past that it moves to pooled blocks of the loop's BlockPool, one
// class at a time as bytes arrive (keeping its own block, so that Shrink
// costs no allocation), each a BudgetedBlock whose room is taken
// from the RequestBudget for the request's declared need (Declare). When
// the budget or the memory refuses, nothing changes and refused() says so;
// the connection answers 503.
class ReadBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { Release(); }

  // Attach names the pool and budget to draw on, and the size of the
  // buffer's own first block (from the pool's allocator, outside the
  // budget); a buffer that is not attached holds only that block. It comes
  // before the buffer holds anything.
  void Attach(BlockPool* pool, RequestBudget* budget, size_t small);

  // Declare says what the request being read will hold in all: {} (nothing
  // known) when a request begins, and once its header is complete the
  // header's size plus its Content-Length. It decides only whether later
  // growth may use the budget's reserve; what is held stays held.
  void Declare(const RequestNeed& need) { need_ = need; }
  const RequestNeed& need() const { return need_; }

  size_t size() const { return out_ - in_; }
  size_t max_size() const { return BlockPool::kClasses.back(); }
  size_t capacity() const { return capacity_; }
  const_buffers_type data() const { return {data_ + in_, size()}; }
  std::string_view view() const { return {data_ + in_, size()}; }
  // begin is the first byte held, to mend in place.
  char* begin() { return data_ + in_; }
  // prepare returns room for `n` more bytes, growing as Reserve does;
  // throws std::length_error when that fails (a Beast body reader turns it
  // into an error code).
  mutable_buffers_type prepare(size_t n);
  void commit(size_t n);
  void consume(size_t n);

  // Reserve makes room for `n` bytes in all. False, with the buffer
  // unchanged, past the largest class, or when the budget or the memory
  // refuses (then refused() is true).
  [[nodiscard]] bool Reserve(size_t n);
  // GrowWhenFull grows a full buffer for the next read: to twice its size
  // (at least `first`, at most `bound`, and one byte more than it holds).
  // False as Reserve is.
  [[nodiscard]] bool GrowWhenFull(size_t first, size_t bound);
  // Shrink moves what is held back into the own small block when it fits
  // there and the buffer is larger than `keep`, returning the pooled block
  // and its room. Without memory for the small block it keeps the pooled
  // one.
  void Shrink(size_t keep = 0);
  // Release gives back every block; the buffer is then empty, and no
  // longer refused().
  void Release();

  // refused is true when the last growth was refused, by the budget or for
  // want of memory (outOfMemory); the request is answered 503.
  bool refused() const { return refused_; }
  bool outOfMemory() const { return outOfMemory_; }
  // pooled is true while the bytes live in a pooled block.
  bool pooled() const { return static_cast<bool>(block_); }
  // budgeted is the room this buffer holds of the budget: its pooled
  // block's size, 0 in its own block.
  size_t budgeted() const { return block_.size(); }

 private:
  // Adopt moves the bytes held into `data` (of `capacity` bytes) and frees
  // what held them before; `block` is the new pooled block, or empty for
  // the own block.
  void Adopt(char* data, size_t capacity, BudgetedBlock block);
  bool Refuse(bool outOfMemory);
  // The own small block comes from the pool's allocator (malloc when the
  // buffer is not attached); HaveOwn allocates it unless it is there.
  bool HaveOwn();
  char* AllocateOwn() const;
  void FreeOwn(char* own) const;

  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t in_ = 0;
  size_t out_ = 0;
  BudgetedBlock block_;  // holds data_ while pooled
  char* own_ = nullptr;  // the own small block, kept while pooled
  BlockPool* pool_ = nullptr;
  RequestBudget* budget_ = nullptr;
  size_t small_ = 4096;
  RequestNeed need_;
  bool refused_ = false;
  bool outOfMemory_ = false;
};

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_READ_BUFFER_H_
