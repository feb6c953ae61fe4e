#pragma once
// The bytes a connection has received and not yet used.
//
// One block per busy connection and none for an idle one, so that thousands of connections
// stay cheap: the block is taken when a request's first bytes are there and given back when
// the connection falls idle. It is small while requests are short, grows only while a long
// request line arrives, up to a bound a client cannot push past, and shrinks once the data fits
// the small size again.

#include <asio/buffer.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

#include "http/limits.hpp"

namespace cfs::server {

/// What a busy connection's block starts with; a longer request line grows it.
inline constexpr std::size_t kInitialBufferBytes = 4096;
/// A head may fill kMaxHeadBytes; one more read tells whether it ends there.
inline constexpr std::size_t kMaxBufferBytes = http::kMaxHeadBytes + kInitialBufferBytes;
/// Reads that use the buffer as it is, never growing it.
inline constexpr std::size_t kNoGrowth = 0;

/// Received bytes not yet used, kept in one block taken on first use.
class ReadBuffer {
 public:
  std::string_view data() const noexcept {
    return storage_ ? std::string_view(storage_.get() + begin_, end_ - begin_) : std::string_view();
  }
  std::size_t size() const noexcept { return end_ - begin_; }

  void consume(std::size_t count) noexcept;

  /// Free space after the data, made by taking a block of the initial size when there is none,
  /// by moving the data to the front and, while the block is smaller than `growUpTo`, by
  /// doubling it. Empty when the block is full.
  asio::mutable_buffer room(std::size_t growUpTo);
  void commit(std::size_t count) noexcept { end_ += count; }
  /// Bytes beyond a block of the initial size that the buffer holds once room(growUpTo) has
  /// made room: what a long request line makes it hold.
  std::size_t extraBytesForRoom(std::size_t growUpTo) const noexcept;

  /// Gives back what a long request line needed once the data fits the initial size again.
  void shrink();
  /// Gives the whole block back while it holds nothing.
  void releaseIfEmpty() noexcept;

 private:
  void resize(std::size_t capacity);

  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace cfs::server
