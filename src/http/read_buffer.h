#ifndef ORVANTA_HTTP_READ_BUFFER_H_
#define ORVANTA_HTTP_READ_BUFFER_H_

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <string_view>

#include "http/block_pool.h"
#include "http/request_budget.h"

namespace orvanta::http {

// ReadBuffer is a contiguous buffer of request bytes (a Beast DynamicBuffer,
// so it also serves as a parser's body). It starts in a small block of its
// own; past that it moves to pooled blocks of the loop's BlockPool, one
// class at a time as bytes arrive, and the room of each pooled block is
// taken from the RequestBudget. When the budget refuses, nothing changes
// and refused() says so.
class ReadBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { Release(); }

  // Attach names the pool and budget to draw on, and the size of the
  // buffer's own first block; a buffer that is not attached holds only
  // that block.
  void Attach(BlockPool* pool, RequestBudget* budget, size_t small);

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
  // unchanged, past the largest class or when the budget refuses (then
  // refused() is true).
  [[nodiscard]] bool Reserve(size_t n);
  // GrowWhenFull grows a full buffer for the next read: to twice its size
  // (at least `first`, at most `bound`, and one byte more than it holds).
  // False as Reserve is.
  [[nodiscard]] bool GrowWhenFull(size_t first, size_t bound);
  // Shrink moves what is held back into the own small block when it fits
  // there and the buffer is larger than `keep`, returning the pooled block
  // and its room.
  void Shrink(size_t keep);
  // Release gives back every block; the buffer is then empty.
  void Release();

  bool refused() const { return refused_; }
  // pooled is true while the bytes live in a pooled block.
  bool pooled() const { return class_ >= 0; }

 private:
  void Adopt(char* block, size_t capacity, int c);

  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t in_ = 0;
  size_t out_ = 0;
  int class_ = -1;  // the pooled block's class; -1 for the own block
  BlockPool* pool_ = nullptr;
  RequestBudget* budget_ = nullptr;
  size_t small_ = 4096;
  bool refused_ = false;
};

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_READ_BUFFER_H_
