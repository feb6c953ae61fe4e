#include "server/read_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace cfs::server {
namespace {

/// The byte at `position` of the stream the tests receive: a pattern that shows a byte moved
/// or lost.
char streamByte(std::size_t position) {
  return static_cast<char>('a' + position % 23);
}

/// Receives up to `count` next bytes of the stream into the room `buffer` gives; the count
/// received, as a read that fills the room would.
std::size_t receive(ReadBuffer& buffer, std::size_t& received, std::size_t count,
                    std::size_t growUpTo) {
  const asio::mutable_buffer room = buffer.room(growUpTo);
  const std::size_t taken = std::min(count, room.size());
  char* bytes = static_cast<char*>(room.data());
  for (std::size_t i = 0; i < taken; ++i) bytes[i] = streamByte(received + i);
  buffer.commit(taken);
  received += taken;
  return taken;
}

/// True when `buffer` holds the stream's bytes from `from` up to `to`.
bool holdsStream(const ReadBuffer& buffer, std::size_t from, std::size_t to) {
  std::string want;
  for (std::size_t i = from; i < to; ++i) want += streamByte(i);
  return buffer.data() == want;
}

/// The whole block: the data and the room after it.
std::size_t capacity(ReadBuffer& buffer) {
  return buffer.size() + buffer.room(kNoGrowth).size();
}

TEST(ReadBuffer, ConsumesFromTheFrontAndNeverMoreThanItHolds) {
  ReadBuffer buffer;
  std::size_t received = 0;
  receive(buffer, received, 100, kNoGrowth);
  buffer.consume(30);
  EXPECT_EQ(buffer.size(), 70U);
  EXPECT_TRUE(holdsStream(buffer, 30, 100));
  buffer.consume(1000);
  EXPECT_EQ(buffer.size(), 0U);
  EXPECT_EQ(buffer.data(), "");
  // Emptied, the whole block is room again.
  EXPECT_EQ(buffer.room(kNoGrowth).size(), kInitialBufferBytes);
}

TEST(ReadBuffer, MovesTheDataToTheFrontToMakeRoom) {
  ReadBuffer buffer;
  std::size_t received = 0;
  receive(buffer, received, kInitialBufferBytes, kNoGrowth);
  buffer.consume(1000);
  // Without growing, the room is what the consumed bytes left, after the data moved to the front.
  EXPECT_EQ(receive(buffer, received, kInitialBufferBytes, kNoGrowth), 1000U);
  EXPECT_TRUE(holdsStream(buffer, 1000, received));
  EXPECT_EQ(capacity(buffer), kInitialBufferBytes);
}

TEST(ReadBuffer, GivesNoRoomWhenFullAndNotAllowedToGrow) {
  struct Case {
    const char* name;
    std::size_t growUpTo;
  };
  const Case kCases[] = {
      {"no growth", kNoGrowth},
      {"growth up to the size it has", kInitialBufferBytes},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReadBuffer buffer;
    std::size_t received = 0;
    receive(buffer, received, kInitialBufferBytes, c.growUpTo);
    EXPECT_EQ(buffer.room(c.growUpTo).size(), 0U);
    EXPECT_TRUE(holdsStream(buffer, 0, kInitialBufferBytes));
  }
}

TEST(ReadBuffer, GrowsByDoublingUpToTheLimitAndNeverBeyond) {
  ReadBuffer buffer;
  std::size_t received = 0;
  std::size_t last = capacity(buffer);
  // Each read fills the room; a full block doubles, the last time only up to the limit.
  while (receive(buffer, received, kMaxBufferBytes, kMaxBufferBytes) > 0) {
    const std::size_t now = capacity(buffer);
    EXPECT_TRUE(now == last || now == 2 * last || now == kMaxBufferBytes) << now;
    EXPECT_LE(now, kMaxBufferBytes);
    last = now;
  }
  EXPECT_EQ(buffer.size(), kMaxBufferBytes);
  EXPECT_EQ(buffer.room(kMaxBufferBytes).size(), 0U);
  EXPECT_TRUE(holdsStream(buffer, 0, kMaxBufferBytes));
}

TEST(ReadBuffer, TellsWhatItWillHoldBeyondTheFirstBlockOnceItMadeRoom) {
  ReadBuffer buffer;
  EXPECT_EQ(buffer.extraBytesForRoom(kMaxBufferBytes), 0U) << "no block yet";
  std::size_t received = 0;
  for (;;) {
    const std::size_t told = buffer.extraBytesForRoom(kMaxBufferBytes);
    const std::size_t taken = receive(buffer, received, kMaxBufferBytes, kMaxBufferBytes);
    EXPECT_EQ(told, capacity(buffer) - kInitialBufferBytes) << received;
    if (taken == 0) break;
    // Without leave to grow, a full block stays as it is.
    EXPECT_EQ(buffer.extraBytesForRoom(kNoGrowth), capacity(buffer) - kInitialBufferBytes);
  }
  // Room made by moving the data to the front needs no larger block.
  buffer.consume(1);
  EXPECT_EQ(buffer.extraBytesForRoom(kMaxBufferBytes), kMaxBufferBytes - kInitialBufferBytes);
}

TEST(ReadBuffer, ShrinksOnlyOnceTheDataFitsTheInitialSize) {
  ReadBuffer buffer;
  std::size_t received = 0;
  const std::size_t longHead = 4 * kInitialBufferBytes;
  while (received < longHead) receive(buffer, received, longHead - received, kMaxBufferBytes);
  const std::size_t grown = capacity(buffer);
  ASSERT_GT(grown, kInitialBufferBytes);

  buffer.consume(longHead - kInitialBufferBytes - 1);
  buffer.shrink();
  EXPECT_EQ(capacity(buffer), grown) << "data of more than the initial size stays";

  buffer.consume(1);
  buffer.shrink();
  EXPECT_EQ(capacity(buffer), kInitialBufferBytes);
  EXPECT_TRUE(holdsStream(buffer, longHead - kInitialBufferBytes, longHead));

  // Shrinking a block of the initial size changes nothing.
  buffer.shrink();
  EXPECT_EQ(capacity(buffer), kInitialBufferBytes);
  EXPECT_TRUE(holdsStream(buffer, longHead - kInitialBufferBytes, longHead));
}

}  // namespace
}  // namespace cfs::server
