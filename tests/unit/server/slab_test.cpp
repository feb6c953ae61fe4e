#include "server/slab.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace cfs::server {
namespace {

// Slabs from the heap, counted, and freed at the end of each test whatever the allocator kept;
// the map fails while `failMaps` is set.
std::mutex liveLock;
std::set<void*> live;
std::atomic<bool> failMaps{false};
int liveSlabs() {
  const std::lock_guard lock(liveLock);
  return static_cast<int>(live.size());
}
SlabSource countedSlabs() {
  return {[]() noexcept -> void* {
            if (failMaps.load()) return nullptr;
            void* slab = std::aligned_alloc(kSlabBytes, kSlabBytes);
            if (slab == nullptr) return nullptr;
            std::memset(slab, 0, kSlabBytes);
            const std::lock_guard lock(liveLock);
            live.insert(slab);
            return slab;
          },
          [](void* slab) noexcept {
            {
              const std::lock_guard lock(liveLock);
              live.erase(slab);
            }
            std::free(slab);
          }};
}

class SlabTest : public ::testing::Test {
 protected:
  void SetUp() override { failMaps = false; }
  void TearDown() override {
    const std::lock_guard lock(liveLock);
    for (void* slab : live) std::free(slab);
    live.clear();
  }
  /// How many blocks of `bytes` one slab holds: those taken before a second slab is mapped.
  static int perSlab(std::size_t bytes) {
    SlabAllocator probe(countedSlabs());
    std::vector<void*> blocks;
    while (probe.slabsMapped() < 2) blocks.push_back(probe.allocate(bytes));
    for (void* block : blocks) probe.deallocate(block);
    return static_cast<int>(blocks.size()) - 1;
  }
  SlabAllocator slabs{countedSlabs()};
};

/// Fills a block with a byte of its own, so that two blocks that overlap show.
void mark(void* block, std::size_t bytes, int seed) {
  std::memset(block, seed & 0xff, bytes);
}
bool marked(const void* block, std::size_t bytes, int seed) {
  const auto* at = static_cast<const unsigned char*>(block);
  return std::all_of(at, at + bytes, [seed](unsigned char c) { return c == (seed & 0xff); });
}

// The orders in which a crowd's blocks are given back: the slabs of every order end empty and
// are unmapped, all but the one kept for the size.
struct Order {
  std::string_view name;
  std::size_t bytes;
  int slabsWorth;  ///< blocks taken: this many slabs full, and one block more
  enum { Fifo, Lifo, EverySecondFirst, Shuffled } order;
};
constexpr Order kOrders[] = {
    {"first taken first freed", 328, 3, Order::Fifo},
    {"last taken first freed", 280, 3, Order::Lifo},
    {"every second block first, then the rest", 176, 4, Order::EverySecondFirst},
    {"shuffled", 161, 5, Order::Shuffled},
    {"the smallest size", 1, 2, Order::Shuffled},
    {"no bytes at all", 0, 2, Order::Fifo},
    {"the largest size", kLargestSlabBlock, 6, Order::Lifo},
};

TEST_F(SlabTest, EveryOrderOfFreesLeavesOneSlabOfTheSize) {
  for (const Order& c : kOrders) {
    SCOPED_TRACE(c.name);
    SlabAllocator slabs(countedSlabs());
    const int count = c.slabsWorth * perSlab(c.bytes) + 1;
    std::vector<void*> blocks;
    std::set<void*> distinct;
    for (int i = 0; i < count; ++i) {
      void* block = slabs.allocate(c.bytes);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % kSlabGrain, 0U);
      mark(block, c.bytes, i);
      blocks.push_back(block);
      distinct.insert(block);
    }
    EXPECT_EQ(distinct.size(), blocks.size());
    EXPECT_EQ(slabs.slabsMapped(), c.slabsWorth + 1);
    std::vector<int> order(blocks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    if (c.order == Order::Lifo) std::reverse(order.begin(), order.end());
    if (c.order == Order::EverySecondFirst) {
      std::stable_partition(order.begin(), order.end(), [](int i) { return i % 2 == 0; });
    }
    if (c.order == Order::Shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (int i : order) {
      EXPECT_TRUE(marked(blocks[i], c.bytes, i)) << "block " << i << " was overwritten";
      slabs.deallocate(blocks[i]);
    }
    EXPECT_EQ(slabs.slabsMapped(), 1);
    // The slab kept serves the next block of the size without a map.
    void* again = slabs.allocate(c.bytes);
    EXPECT_EQ(slabs.slabsMapped(), 1);
    slabs.deallocate(again);
  }
}

TEST_F(SlabTest, ASlabGoesBackOnceItsLastBlockIsFreedWhileOthersStayInUse) {
  const int each = perSlab(328);
  std::vector<void*> blocks;
  for (int i = 0; i < 3 * each; ++i) blocks.push_back(slabs.allocate(328));
  ASSERT_EQ(slabs.slabsMapped(), 3);
  // One connection of the first slab leaves, then every one of the middle slab; the others stay.
  slabs.deallocate(blocks[0]);
  for (int i = each; i < 2 * each; ++i) slabs.deallocate(blocks[i]);
  EXPECT_EQ(slabs.slabsMapped(), 2);
  // A freed block is taken again before any new slab is mapped.
  blocks[0] = slabs.allocate(328);
  EXPECT_EQ(slabs.slabsMapped(), 2);
  for (int i = 0; i < each; ++i) slabs.deallocate(blocks[i]);
  for (int i = 2 * each; i < 3 * each; ++i) slabs.deallocate(blocks[i]);
  EXPECT_EQ(slabs.slabsMapped(), 1);
}

TEST_F(SlabTest, KeepsTheOnlySlabWithRoomOfItsSizeWhenItEmpties) {
  const int each = perSlab(328);
  std::vector<void*> blocks;
  for (int i = 0; i < 2 * each; ++i) blocks.push_back(slabs.allocate(328));
  // The second slab empties while the first is full: a connection that comes and goes at
  // that edge would otherwise map and unmap a slab each time.
  for (int i = each; i < 2 * each; ++i) slabs.deallocate(blocks[i]);
  EXPECT_EQ(slabs.slabsMapped(), 2);
  for (int round = 0; round < 3; ++round) slabs.deallocate(slabs.allocate(328));
  EXPECT_EQ(slabs.slabsMapped(), 2);
  // When the first empties as well, one of the two goes.
  for (int i = 0; i < each; ++i) slabs.deallocate(blocks[i]);
  EXPECT_EQ(slabs.slabsMapped(), 1);
}

TEST_F(SlabTest, SizesKeepSlabsApart) {
  void* small = slabs.allocate(16);
  void* large = slabs.allocate(17);
  EXPECT_EQ(slabs.slabsMapped(), 2);
  EXPECT_NE(reinterpret_cast<std::uintptr_t>(small) / kSlabBytes,
            reinterpret_cast<std::uintptr_t>(large) / kSlabBytes);
  slabs.deallocate(small);
  slabs.deallocate(large);
  EXPECT_EQ(slabs.slabsMapped(), 2);
}

TEST_F(SlabTest, ASlabThatCannotBeHadThrowsAndLeavesTheRestServing) {
  const int each = perSlab(200);
  std::vector<void*> blocks;
  for (int i = 0; i < each; ++i) blocks.push_back(slabs.allocate(200));
  failMaps = true;
  EXPECT_THROW(slabs.allocate(200), std::bad_alloc);
  EXPECT_THROW(slabs.allocate(500), std::bad_alloc);
  // A block freed meanwhile is there to be taken without a map.
  slabs.deallocate(blocks.back());
  blocks.back() = slabs.allocate(200);
  failMaps = false;
  blocks.push_back(slabs.allocate(200));
  EXPECT_EQ(slabs.slabsMapped(), 2);
  for (void* block : blocks) slabs.deallocate(block);
  EXPECT_EQ(slabs.slabsMapped(), 1);
}

TEST_F(SlabTest, SystemSlabsAreAlignedAndZeroed) {
  void* slab = kSystemSlabs.map();
  ASSERT_NE(slab, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slab) % kSlabBytes, 0U);
  EXPECT_TRUE(marked(slab, kSlabBytes, 0));
  mark(slab, kSlabBytes, 1);
  kSystemSlabs.unmap(slab);
}

// Threads that take blocks and free those of one another, as a frame made on the main thread
// ends on a file thread: no block is given twice, and the slabs go back.
TEST_F(SlabTest, ThreadsTakeAndFreeBlocksOfOneAnotherAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  constexpr std::size_t kSizes[] = {40, 161, 280, 328};
  struct Taken {
    void* block;
    int seed;
  };
  std::mutex sharedLock;
  std::vector<Taken> shared;  // taken by one thread, freed by whichever comes next
  std::atomic<int> overwritten{0};
  const auto release = [&](const Taken& taken) {
    if (!marked(taken.block, kSizes[taken.seed % 4], taken.seed)) ++overwritten;
    slabs.deallocate(taken.block);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      std::vector<Taken> mine;
      for (int round = 0; round < kRounds; ++round) {
        const int seed = t * kRounds + round;
        const Taken taken{slabs.allocate(kSizes[seed % 4]), seed};
        mark(taken.block, kSizes[seed % 4], seed);
        if (random() % 2 == 0) {
          mine.push_back(taken);
        } else {
          const std::lock_guard lock(sharedLock);
          shared.push_back(taken);
        }
        if (random() % 2 == 0) continue;
        std::optional<Taken> other;
        {
          const std::lock_guard lock(sharedLock);
          if (!shared.empty()) {
            other = shared.back();
            shared.pop_back();
          }
        }
        if (other) {
          release(*other);
        } else if (!mine.empty()) {
          release(mine.back());
          mine.pop_back();
        }
      }
      for (const Taken& taken : mine) release(taken);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Taken& taken : shared) release(taken);
  EXPECT_EQ(overwritten.load(), 0);
  EXPECT_EQ(slabs.slabsMapped(), 4);
  EXPECT_EQ(liveSlabs(), 4);
}

}  // namespace
}  // namespace cfs::server
