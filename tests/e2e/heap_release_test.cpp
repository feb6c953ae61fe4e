// A crowd of clients asking for large replies grows the server's heap; once it has left, the
// heap goes back to the system, also while a connection that never finishes its head stays.

#include <gtest/gtest.h>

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
/// 1000 lines of 300 bytes: each /logs?n=1000 reply holds about 300 KB while it is sent.
constexpr int kLines = 1000;
constexpr std::size_t kLineBytes = 300;
/// Clients that each pipeline this many requests for all the lines, and whose small receive
/// buffers leave the replies in the server while the test reads the clients one by one.
constexpr int kClients = 60;
constexpr int kPipelined = 4;
constexpr int kReceiveBufferBytes = 16 * 1024;
/// How far the server's RSS may stay above what it was before the crowd, and how soon.
constexpr std::size_t kLeftOver = 4 * kMiB;
constexpr auto kGiveBackWithin = 1s;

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
  std::size_t before = 0;
  cfs::testing::waitUntil(
      [&] {
        const std::size_t now = e2e::residentBytes(server.pid());
        const bool still = now == before;
        before = now;
        return still;
      },
      5s, 50ms);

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
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps freed memory in quarantine and its own caches.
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

}  // namespace
