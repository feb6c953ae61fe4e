// A crowd of clients asking for large replies grows the server's heap; once it has left, the
// heap goes back to the system, also while a connection that never finishes its head stays. So
// does the memory of a crowd of idle keep-alive connections once they have gone.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "package.hpp"
#include "process_view.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
/// 1000 lines of 300 bytes: each /logs?n=1000 reply is read again from the log as it is sent,
/// and holds one batch of 64 KiB and its connection's buffers meanwhile.
constexpr int kLines = 1000;
constexpr std::size_t kLineBytes = 300;
/// Clients that each pipeline this many requests for all the lines, and whose small receive
/// buffers leave the replies in the server while the test reads the clients one by one: enough
/// of them that their batches outweigh what may stay after they leave.
constexpr int kClients = 200;
constexpr int kPipelined = 4;
constexpr int kReceiveBufferBytes = 16 * 1024;
/// How far the server's RSS may stay above what it was before the crowd, and how soon.
constexpr std::size_t kLeftOver = 4 * kMiB;
constexpr auto kGiveBackWithin = 1s;

/// A crowd of idle connections, each of which asked once; and what their memory, beside the
/// state Asio keeps of each descriptor for good, may leave behind. Each holds about 1 KiB while
/// it stays, of which all but the descriptor's state lay between those states in the heap, and
/// stayed there after they left.
constexpr int kIdleCrowd = 4000;
constexpr std::size_t kIdleLeftOver = 3 * kMiB / 2;

/// The server's RSS once it has held still for a moment.
std::size_t settledResident(pid_t pid) {
  std::size_t before = 0;
  cfs::testing::waitUntil(
      [&] {
        const std::size_t now = e2e::residentBytes(pid);
        const bool still = now == before;
        before = now;
        return still;
      },
      5s, 50ms);
  return before;
}

std::string runLog() {
  std::string log;
  for (int i = 0; i < kLines; ++i) {
    const std::string number = std::to_string(i);
    log += number + std::string(kLineBytes - 1 - number.size(), '.') + "\n";
  }
  return log;
}

TEST(HeapRelease, GivesACrowdsHeapBackBesideAHeadThatNeverEnds) {
  e2e::Package p;
  p.dir.write("run.log", runLog());
  e2e::Server server(p.args());
  const std::string ask = e2e::request("/logs?n=1000");
  // Every code path of the crowd has run once before the figure the crowd is held to.
  {
    e2e::Connection warm(server.port());
    warm.send(ask + ask);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(warm.read().has_value());
  }
  e2e::Connection halfSent(server.port());
  halfSent.send("GET / HTTP/1.1\r\nHost: x\r\n");
  const std::size_t before = settledResident(server.pid());

  std::vector<std::unique_ptr<e2e::Connection>> crowd;
  std::string all;
  for (int i = 0; i < kPipelined; ++i) all += ask;
  for (int c = 0; c < kClients; ++c) {
    crowd.push_back(std::make_unique<e2e::Connection>(server.port(), kReceiveBufferBytes));
    crowd.back()->send(all);
  }
  std::size_t peak = 0;
  for (auto& client : crowd) {
    for (int i = 0; i < kPipelined; ++i) {
      const std::optional<e2e::Response> reply = client->read();
      ASSERT_TRUE(reply.has_value());
      ASSERT_EQ(reply->status, 200);
      ASSERT_EQ(reply->body.size(), kLines * kLineBytes);
      peak = std::max(peak, e2e::residentBytes(server.pid()));
    }
  }
  crowd.clear();
  std::size_t after = 0;
  const bool givenBack = cfs::testing::waitUntil(
      [&] {
        after = e2e::residentBytes(server.pid());
        return after <= before + kLeftOver;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kGiveBackWithin), 10ms);
  RecordProperty("rss_before_kib", static_cast<int>(before / 1024));
  RecordProperty("rss_peak_kib", static_cast<int>(peak / 1024));
  RecordProperty("rss_after_kib", static_cast<int>(after / 1024));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(CFS_EMULATOR)
  // A sanitizer's allocator keeps freed memory in quarantine and its own caches; under an
  // emulator the figure is the emulator's own memory, its translated code among it.
  static_cast<void>(givenBack);
#else
  // Otherwise the crowd has tested nothing.
  EXPECT_GT(peak, before + 2 * kLeftOver) << "peak KiB " << peak / 1024;
  EXPECT_TRUE(givenBack) << "KiB before " << before / 1024 << ", at the peak " << peak / 1024
                         << ", after " << after / 1024;
#endif

  // The head that stayed unfinished is still read, and answered once it ends.
  halfSent.send("\r\n");
  const std::optional<e2e::Response> page = halfSent.read();
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
}

TEST(HeapRelease, GivesTheMemoryOfIdleConnectionsBackOnceTheyLeave) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t wanted = kIdleCrowd + 256;
  if (limit.rlim_max < wanted) GTEST_SKIP() << "a descriptor limit below " << wanted;
  const rlimit saved = limit;
  limit.rlim_cur = std::max(limit.rlim_cur, wanted);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  e2e::Package p;
  e2e::Server server(p.args());
  const std::string ask = e2e::request("/x");
  {
    e2e::Connection warm(server.port());
    warm.send(ask);
    ASSERT_TRUE(warm.read().has_value());
  }
  const std::size_t before = settledResident(server.pid());
  std::vector<std::unique_ptr<e2e::Connection>> crowd;
  for (int c = 0; c < kIdleCrowd; ++c) {
    crowd.push_back(std::make_unique<e2e::Connection>(server.port()));
    crowd.back()->send(ask);
    const std::optional<e2e::Response> reply = crowd.back()->read();
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 404);
  }
  const std::size_t during = settledResident(server.pid());
  crowd.clear();
  std::size_t after = 0;
  const bool givenBack = cfs::testing::waitUntil(
      [&] {
        after = e2e::residentBytes(server.pid());
        return after <= before + kIdleLeftOver;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kGiveBackWithin), 10ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  RecordProperty("rss_before_kib", static_cast<int>(before / 1024));
  RecordProperty("rss_during_kib", static_cast<int>(during / 1024));
  RecordProperty("rss_after_kib", static_cast<int>(after / 1024));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(CFS_EMULATOR)
  static_cast<void>(givenBack);
#else
  EXPECT_GT(during, before + 2 * kIdleLeftOver) << "KiB during " << during / 1024;
  EXPECT_TRUE(givenBack) << "KiB before " << before / 1024 << ", with the crowd " << during / 1024
                         << ", after " << after / 1024;
#endif
  // The server still answers.
  EXPECT_TRUE(e2e::exchange(server.port(), ask).has_value());
}

}  // namespace
