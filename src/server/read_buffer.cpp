/*
 * Keeps unread bytes in one heap block, between begin_ and end_. A caller fills what room()
 * returns, reports the count through commit(), and later drops used bytes with consume(). Calling
 * room() or shrink() can move the bytes, which invalidates earlier data() views.
 */
#include "server/read_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace cfs::server {

void ReadBuffer::consume(std::size_t count) noexcept {
  begin_ += std::min(count, size());
  if (begin_ == end_) begin_ = end_ = 0;
}

asio::mutable_buffer ReadBuffer::room(std::size_t growUpTo) {
  if (!storage_) resize(kInitialBufferBytes);
  if (begin_ > 0) {
    std::memmove(storage_.get(), storage_.get() + begin_, size());
    end_ -= begin_;
    begin_ = 0;
  }
  // With growUpTo 10000, a full block of 4096 becomes 8192, then 10000; kNoGrowth never gets past
  // this test.
  if (end_ == capacity_ && capacity_ < growUpTo) resize(std::min(capacity_ * 2, growUpTo));
  return asio::buffer(storage_.get() + end_, capacity_ - end_);
}

std::size_t ReadBuffer::extraBytesForRoom(std::size_t growUpTo) const noexcept {
  // The same steps as room(): the data goes to the front, and a full block doubles.
  std::size_t capacity = storage_ ? capacity_ : kInitialBufferBytes;
  if (size() == capacity && capacity < growUpTo) capacity = std::min(capacity * 2, growUpTo);
  return capacity - std::min(capacity, kInitialBufferBytes);
}

void ReadBuffer::shrink() {
  if (capacity_ > kInitialBufferBytes && size() <= kInitialBufferBytes) {
    resize(kInitialBufferBytes);
  }
}

void ReadBuffer::releaseIfEmpty() noexcept {
  if (size() > 0) return;
  storage_.reset();
  capacity_ = begin_ = end_ = 0;
}

void ReadBuffer::resize(std::size_t capacity) {
  // Allocated before any member changes, so a throw leaves the data intact. The capacity must be
  // at least size().
  auto storage = std::make_unique_for_overwrite<char[]>(capacity);
  if (size() > 0) std::memcpy(storage.get(), storage_.get() + begin_, size());
  end_ -= begin_;
  begin_ = 0;
  storage_ = std::move(storage);
  capacity_ = capacity;
}

}  // namespace cfs::server
