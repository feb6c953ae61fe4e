#include "server/waiting_connections.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cfs::server {

// Verdicts by name in failure messages.
void PrintTo(Verdict verdict, std::ostream* out) {
  constexpr const char* kNames[] = {"None", "Close", "Refuse"};
  *out << kNames[static_cast<int>(verdict)];
}

namespace {

// The descriptors woken, in order, with their verdicts: no socket is shut down.
std::mutex wokenLock;
std::vector<std::pair<int, Verdict>> woken;

void recordWake(int descriptor, Verdict verdict) noexcept {
  const std::lock_guard lock(wokenLock);
  woken.emplace_back(descriptor, verdict);
}

/// A registry that records its wake-ups, with `maxHeadBytes` for the heads.
class Waiting : public ::testing::Test {
 protected:
  void SetUp() override { woken.clear(); }

  /// A connection with descriptor `descriptor`, in no list.
  WaitingConnection& connection(int descriptor) {
    return *connections_.emplace_back(std::make_unique<WaitingConnection>(all_, descriptor));
  }

  static std::vector<std::pair<int, Verdict>> closed(std::vector<int> descriptors) {
    std::vector<std::pair<int, Verdict>> out;
    for (const int descriptor : descriptors) out.emplace_back(descriptor, Verdict::Close);
    return out;
  }

  static constexpr std::size_t kMaxHeadBytes = 1000;
  WaitingConnections all_{kMaxHeadBytes, 2 * kMaxHeadBytes, recordWake};
  std::vector<std::unique_ptr<WaitingConnection>> connections_;
};

TEST_F(Waiting, ClosesIdleConnectionsFirstThenUnfinishedHeadsTheLongestWaitingFirst) {
  WaitingConnection& firstHead = connection(1);
  WaitingConnection& firstIdle = connection(2);
  WaitingConnection& secondHead = connection(3);
  WaitingConnection& busy = connection(4);  // its head is complete: in no list
  WaitingConnection& secondIdle = connection(5);
  EXPECT_EQ(firstHead.holdHead(10), Verdict::None);
  ASSERT_TRUE(firstIdle.beginIdle());
  EXPECT_EQ(secondHead.holdHead(0), Verdict::None);
  ASSERT_TRUE(secondIdle.beginIdle());
  // A head keeps its place however often more of it comes.
  EXPECT_EQ(firstHead.holdHead(20), Verdict::None);

  EXPECT_EQ(all_.closeForRoom(3), 3U);
  EXPECT_EQ(woken, closed({2, 5, 1}));
  EXPECT_EQ(all_.closeForRoom(64), 1U);
  EXPECT_EQ(woken, closed({2, 5, 1, 3}));
  EXPECT_EQ(all_.closeForRoom(64), 0U);
  EXPECT_EQ(busy.verdict(), Verdict::None);

  // Each finds its verdict where its wait ends, and an idle one does not wait again.
  EXPECT_EQ(firstIdle.endIdle(), Verdict::Close);
  EXPECT_FALSE(firstIdle.beginIdle());
  // The bytes of a head closed count until its connection has let them go.
  EXPECT_EQ(all_.waitingBytes(), 0U);
  EXPECT_EQ(all_.heldBytes(), 20U);
  EXPECT_EQ(secondHead.holdHead(30), Verdict::Close);
  EXPECT_EQ(firstHead.endHead(), Verdict::Close);
  EXPECT_EQ(all_.heldBytes(), 0U);
}

TEST_F(Waiting, ClosesAtMostTheCountAskedForEachFailure) {
  for (int descriptor = 0; descriptor < 100; ++descriptor) {
    ASSERT_TRUE(connection(descriptor).beginIdle());
  }
  EXPECT_EQ(all_.closeForRoom(kMostClosedForRoom), kMostClosedForRoom);
  EXPECT_EQ(woken.size(), kMostClosedForRoom);
  EXPECT_EQ(woken.back().first, 63);
  EXPECT_EQ(all_.closeForRoom(kMostClosedForRoom), 36U);
}

TEST_F(Waiting, NeverWakesAConnectionOnceItLeftItsWait) {
  // Whose descriptor may since have been closed and given to another connection.
  WaitingConnection& wasIdle = connection(1);
  WaitingConnection& wasHead = connection(2);
  ASSERT_TRUE(wasIdle.beginIdle());
  EXPECT_EQ(wasIdle.endIdle(), Verdict::None);
  EXPECT_EQ(wasHead.holdHead(500), Verdict::None);
  EXPECT_EQ(wasHead.endHead(), Verdict::None);
  {
    WaitingConnection gone(all_, 3);
    ASSERT_TRUE(gone.beginIdle());
    EXPECT_EQ(gone.holdHead(900), Verdict::None);
  }
  EXPECT_EQ(all_.heldBytes(), 0U);
  EXPECT_EQ(all_.closeForRoom(64), 0U);
  // Nor is a head that ended counted again in the bound.
  EXPECT_EQ(connection(4).holdHead(kMaxHeadBytes), Verdict::None);
  EXPECT_TRUE(woken.empty());
}

TEST_F(Waiting, CountsWhatEachUnfinishedHeadHoldsNow) {
  WaitingConnection& growing = connection(1);
  WaitingConnection& other = connection(2);
  EXPECT_EQ(growing.holdHead(100), Verdict::None);
  EXPECT_EQ(other.holdHead(300), Verdict::None);
  EXPECT_EQ(growing.holdHead(400), Verdict::None);
  EXPECT_EQ(all_.waitingBytes(), 700U);
  // The bound itself may be reached.
  EXPECT_EQ(growing.holdHead(700), Verdict::None);
  EXPECT_EQ(all_.waitingBytes(), kMaxHeadBytes);
  EXPECT_EQ(growing.endHead(), Verdict::None);
  EXPECT_EQ(all_.waitingBytes(), 300U);
  EXPECT_EQ(all_.heldBytes(), 300U);
  EXPECT_TRUE(woken.empty());
}

TEST_F(Waiting, RefusesTheLargestHeadWhenTheBoundWouldBePassed) {
  struct Case {
    const char* name;
    std::vector<std::size_t> held;  ///< heads that wait, oldest first
    std::size_t more;               ///< what a newer head comes to hold next
    std::vector<int> refused;       ///< by place among the heads, the newer one last
    bool newerRefused;
  };
  const Case cases[] = {
      {"the largest is another head", {256, 600}, 300, {1}, false},
      {"the newer head is the largest", {100, 200}, 800, {}, true},
      {"as many as it takes, the longest-waiting first", {300, 300, 300}, 500, {0, 1}, false},
      {"of one size class, the longest-waiting", {300, 310}, 400, {0}, false},
      {"within the bound", {300, 300}, 400, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    woken.clear();
    WaitingConnections all(kMaxHeadBytes, 2 * kMaxHeadBytes, recordWake);
    std::vector<std::unique_ptr<WaitingConnection>> heads;
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      heads.push_back(std::make_unique<WaitingConnection>(all, static_cast<int>(i)));
      ASSERT_EQ(heads.back()->holdHead(c.held[i]), Verdict::None);
    }
    WaitingConnection newer(all, 99);
    EXPECT_EQ(newer.holdHead(c.more), c.newerRefused ? Verdict::Refuse : Verdict::None);
    // The newer head is running: it learns its verdict from the call, and is not woken.
    std::vector<std::pair<int, Verdict>> want;
    std::size_t left = c.more * (c.newerRefused ? 0 : 1);
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      const bool refused =
          std::find(c.refused.begin(), c.refused.end(), static_cast<int>(i)) != c.refused.end();
      if (!refused) left += c.held[i];
      EXPECT_EQ(heads[i]->verdict(), refused ? Verdict::Refuse : Verdict::None) << i;
    }
    for (const int i : c.refused) want.emplace_back(i, Verdict::Refuse);
    EXPECT_EQ(woken, want);
    EXPECT_EQ(all.waitingBytes(), left);
    EXPECT_LE(all.waitingBytes(), kMaxHeadBytes);
    // A refused head is out of both lists: no room is made by closing it again.
    woken.clear();
    EXPECT_EQ(all.closeForRoom(64), c.held.size() + 1 - c.refused.size() - c.newerRefused);
  }
}

TEST_F(Waiting, RefusesTheHeadThatWouldGrowWhileRefusedHeadsStillHoldTheirBytes) {
  WaitingConnection& first = connection(1);
  WaitingConnection& second = connection(2);
  WaitingConnection& third = connection(3);
  WaitingConnection& fourth = connection(4);
  EXPECT_EQ(first.holdHead(900), Verdict::None);
  EXPECT_EQ(second.holdHead(100), Verdict::None);
  // The first is refused to make room, and holds its bytes until it runs.
  EXPECT_EQ(third.holdHead(900), Verdict::None);
  EXPECT_EQ(all_.waitingBytes(), 1000U);
  EXPECT_EQ(all_.heldBytes(), 1900U);
  // Room made by refusing the third would leave all heads holding more than their bound: the
  // fourth grows no more either.
  EXPECT_EQ(fourth.holdHead(800), Verdict::Refuse);
  EXPECT_EQ(woken,
            (std::vector<std::pair<int, Verdict>>{{1, Verdict::Refuse}, {3, Verdict::Refuse}}));
  EXPECT_EQ(all_.waitingBytes(), 100U);
  EXPECT_EQ(all_.heldBytes(), 2700U);
  // Once they have given their bytes back, the others grow again.
  for (WaitingConnection* refused : {&first, &third, &fourth}) {
    EXPECT_EQ(refused->endHead(), Verdict::Refuse);
  }
  EXPECT_EQ(all_.heldBytes(), 100U);
  EXPECT_EQ(connection(5).holdHead(900), Verdict::None);
  EXPECT_EQ(woken.size(), 2U);
}

TEST(WaitingConnectionsThreads, WakesOnlyConnectionsThatStillWait) {
  // Each connection marks its descriptor open while it is registered, as a socket is open
  // until its connection has left. A wake of a descriptor not marked would shut down the
  // socket of some later connection that got the same number.
  constexpr int kConnections = 8;
  constexpr int kRounds = 3000;
  static std::array<std::atomic<bool>, kConnections> registered{};
  static std::atomic<int> strayWakes{0};
  static std::atomic<int> wakes{0};
  const auto wake = [](int descriptor, Verdict) noexcept {
    wakes.fetch_add(1, std::memory_order_relaxed);
    if (!registered[static_cast<std::size_t>(descriptor)].load()) strayWakes.fetch_add(1);
  };
  WaitingConnections all(kMaxWaitingHeadBytes, kMaxUnfinishedHeadBytes, wake);
  std::atomic<bool> done{false};
  std::vector<std::thread> owners;
  for (int descriptor = 0; descriptor < kConnections; ++descriptor) {
    owners.emplace_back([&all, descriptor] {
      for (int round = 0; round < kRounds; ++round) {
        registered[static_cast<std::size_t>(descriptor)].store(true);
        {
          WaitingConnection connection(all, descriptor);
          if (connection.beginIdle() && connection.endIdle() == Verdict::None) {
            connection.holdHead(static_cast<std::size_t>(round % 7) << 22);
            connection.endHead();
          }
        }
        registered[static_cast<std::size_t>(descriptor)].store(false);
      }
    });
  }
  std::thread closer([&] {
    while (!done.load()) all.closeForRoom(kMostClosedForRoom);
  });
  for (std::thread& owner : owners) owner.join();
  done.store(true);
  closer.join();
  EXPECT_EQ(strayWakes.load(), 0);
  EXPECT_EQ(all.heldBytes(), 0U);
  RecordProperty("wakes", std::to_string(wakes.load()));
}

}  // namespace
}  // namespace cfs::server
