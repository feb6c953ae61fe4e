// A run log on a disk that seeks for every read: each request that reads it takes a few
// milliseconds, and a crowd of them holds file threads, never the thread that answers the
// requests that need no file.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fault_library.hpp"
#include "harness.hpp"
#include "package.hpp"
#include "route_answer.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using cfs::testing::waitUntil;

/// Each read of a file waits this long; a log request reads once, and so holds its thread for
/// less than the moment after which a stand-in would serve for a held main thread.
constexpr std::uint32_t kReadMicros = 8000;
/// Clients on the log route, each asking again a moment after its answer, spread over that
/// moment.
constexpr int kCrowd = 80;
constexpr auto kCrowdPause = 300ms;
/// Requests that need no file, one after another while the crowd goes on, over two of the
/// crowd's pauses.
constexpr int kProbes = 12;
constexpr auto kProbePause = 50ms;

/// Clients that keep asking for the log until stopped, each on a keep-alive connection of its
/// own.
class Crowd {
 public:
  Crowd(std::uint16_t port, int clients) {
    for (int i = 0; i < clients; ++i) {
      clients_.emplace_back([this, port, start = kCrowdPause * i / clients] { ask(port, start); });
    }
  }
  ~Crowd() { stop(); }

  void stop() {
    stopping_ = true;
    for (std::thread& client : clients_) {
      if (client.joinable()) client.join();
    }
  }
  int answered() const { return answered_.load(); }
  int wrong() const { return wrong_.load(); }

 private:
  void ask(std::uint16_t port, std::chrono::milliseconds start) {
    e2e::Connection connection(port);
    std::this_thread::sleep_for(start);
    while (!stopping_) {
      connection.send(e2e::request("/logs?n=2"));
      const auto reply = connection.read();
      if (!reply || reply->status != 200 || reply->body != "second\nthird\n") {
        ++wrong_;
        return;
      }
      ++answered_;
      std::this_thread::sleep_for(kCrowdPause);
    }
  }

  std::atomic<bool> stopping_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> wrong_{0};
  std::vector<std::thread> clients_;
};

TEST(SlowReads, ACrowdOnAFileRouteDelaysNoRequestThatNeedsNoFile) {
  if (const std::string why = e2e::whyNoFaultLibrary(); !why.empty()) GTEST_SKIP() << why;
  e2e::Package p;
  p.dir.write("run.log", "first\nsecond\nthird\n");
  e2e::FaultLibrary faults(p.dir);
  e2e::Server server(p.args(), faults.environment());
  // One answer at full speed first, so that the C library loads the time zone on one thread.
  e2e::expectRouteAnswer("/api/status",
                         e2e::exchange(server.port(), e2e::closingRequest("/api/status")));

  faults.control().slowFileReadMicros = kReadMicros;
  Crowd crowd(server.port(), kCrowd);
  // Every client has had answers: the crowd is under way, and the log has been found slow.
  ASSERT_TRUE(waitUntil([&] { return crowd.answered() >= 2 * kCrowd; }, 60s, 10ms))
      << crowd.answered() << " answered";

  const int answeredBefore = crowd.answered();
  std::vector<double> waits;
  for (int i = 0; i < kProbes; ++i) {
    const bool options = i % 2 == 0;
    const auto started = std::chrono::steady_clock::now();
    const auto reply = options ? e2e::exchange(server.port(), e2e::closingRequest("*", "OPTIONS"))
                               : e2e::exchange(server.port(), e2e::closingRequest("/x"));
    waits.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, options ? 200 : 404) << i;
    std::this_thread::sleep_for(kProbePause);
  }
  const int answeredMeanwhile = crowd.answered() - answeredBefore;
  crowd.stop();
  faults.control().slowFileReadMicros = 0;

  // Had the log requests run one after another on the thread that answers everyone, each
  // request here would have waited behind most of the crowd's, 8 ms or more for each of up to
  // eighty: about a second. The bounds leave room for a small box under a sanitizer.
  std::sort(waits.begin(), waits.end());
  RecordProperty("wait_median_ms", std::to_string(waits[waits.size() / 2]));
  RecordProperty("wait_max_ms", std::to_string(waits.back()));
  EXPECT_LT(waits[waits.size() / 2], 150.0);
  EXPECT_LT(waits.back(), 1000.0);
  EXPECT_EQ(crowd.wrong(), 0);
  EXPECT_GT(answeredMeanwhile, kCrowd / 2) << "the crowd went on";
  EXPECT_EQ(server.err(), "");
}

}  // namespace
