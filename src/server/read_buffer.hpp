#pragma once
// The bytes a connection has received and not yet used.
//
// One block per connection, small while the connection is idle or its requests are short, so
// that thousands of connections stay cheap; it grows only while a long head arrives, up to a
// bound a client cannot push past, and is given back once the data fits the small size again.

#include <asio/buffer.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

#include "http/limits.hpp"

namespace cfs::server {

/// Small enough that thousands of idle connections stay cheap; a longer head grows the buffer.
inline constexpr std::size_t kInitialBufferBytes = 4096;
/// A head may fill kMaxHeadBytes; one more read tells whether it ends there.
inline constexpr std::size_t kMaxBufferBytes = http::kMaxHeadBytes + kInitialBufferBytes;
/// Reads that use the buffer as it is, never growing it.
inline constexpr std::size_t kNoGrowth = 0;

/// Received bytes not yet used, kept in one block that grows only while a long head arrives.
class ReadBuffer {
 public:
  std::string_view data() const noexcept { return {storage_.get() + begin_, end_ - begin_}; }
  std::size_t size() const noexcept { return end_ - begin_; }

  void consume(std::size_t count) noexcept;

  /// Free space after the data, made by moving the data to the front and, while the block is
  /// smaller than `growUpTo`, by doubling it. Empty when the block is full.
  asio::mutable_buffer room(std::size_t growUpTo);
  void commit(std::size_t count) noexcept { end_ += count; }

  /// Gives back what a long head needed once the data fits the initial size again.
  void shrink();

 private:
  void resize(std::size_t capacity);

  std::unique_ptr<char[]> storage_ = std::make_unique_for_overwrite<char[]>(kInitialBufferBytes);
  std::size_t capacity_ = kInitialBufferBytes;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace cfs::server
