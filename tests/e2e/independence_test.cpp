// Each connection on its own: clients that read nothing hold back no other connection and
// hold no thread, and load does not turn into files that cannot be opened.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "process_view.hpp"
#include "route_answer.hpp"
#include "streamed_body.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using cfs::testing::TempDir;
using cfs::testing::waitUntil;
using e2e::Connection;
using e2e::hasBytes;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

/// Waits, a bounded while, until the thread count of `pid` has stayed the same for half a
/// second; returns it, after raising `peak` to the most seen meanwhile.
int settledThreads(pid_t pid, int& peak) {
  std::optional<int> last;
  int unchanged = 0;
  waitUntil(
      [&] {
        const int now = e2e::threadCount(pid);
        peak = std::max(peak, now);
        unchanged = now == last ? unchanged + 1 : 0;
        last = now;
        return unchanged >= 50;
      },
      30s, 10ms);
  return *last;
}

TEST(Independence, ClientsThatReadNothingHoldNoThreadAndHoldBackNoOne) {
  // 1000 lines of 6 KiB: a reply to /logs?n=1000 is about 6 MiB, more than the sockets of a
  // client that reads nothing take in (Linux grows a send buffer to 4 MiB at most by default),
  // so a good part of each such reply stays unsent; the page keeps the last 220 of the lines,
  // about 1.3 MiB.
  constexpr int kLines = 1000;
  constexpr std::size_t kLineBytes = 6 * kKiB;
  constexpr std::size_t kPageLines = 220;
  std::string log;
  for (int i = 0; i < kLines; ++i) log += std::string(kLineBytes - 1, 'a' + i % 26) + "\n";
  TempDir dir;
  e2e::Server server({"-pkg", dir.path() + "/pkg", "-log", dir.write("run.log", log)});
  const pid_t pid = server.pid();
  const int threadBound = e2e::kMaxServerThreads + e2e::runtimeThreads();

  // Far more stalled clients than the server may have threads.
  constexpr int kLogClients = 100;
  constexpr int kPageClients = 4;
  std::vector<std::unique_ptr<Connection>> stalled;
  int peak = e2e::threadCount(pid);
  for (int i = 0; i < kLogClients + kPageClients; ++i) {
    stalled.push_back(std::make_unique<Connection>(server.port(), 4096));
    stalled.back()->send(e2e::closingRequest(i < kLogClients ? "/logs?n=1000" : "/"));
    peak = std::max(peak, e2e::threadCount(pid));
  }
  // Settled: every reply has begun to arrive, so every handler has run and read its file, and
  // the thread count has stopped changing.
  waitUntil(
      [&] {
        peak = std::max(peak, e2e::threadCount(pid));
        return std::all_of(stalled.begin(), stalled.end(),
                           [](const auto& client) { return hasBytes(*client); });
      },
      90s, 5ms);
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    ASSERT_TRUE(hasBytes(*stalled[i])) << "no reply has begun for client " << i;
  }
  const int settled = settledThreads(pid, peak);
  RecordProperty("threads_settled", settled);
  RecordProperty("threads_peak", peak);
  EXPECT_LE(peak, threadBound);
  // A client that reads nothing holds no thread: the stalled replies wait without one.
  EXPECT_LT(settled, kLogClients / 4) << "threads after the handlers ended";

  // Others are served meanwhile: a reply that reads no file, the cleaning redirect, a refusal
  // and a reply that reads every file of the package.
  const auto notFound = e2e::exchange(server.port(), e2e::closingRequest("/x"));
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->status, 404);
  EXPECT_EQ(notFound->body, "404 page not found\n");
  const auto redirect = e2e::exchange(server.port(), e2e::closingRequest("//logs"));
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 307);
  EXPECT_EQ(redirect->header("Location"), "/logs");
  const auto refused = e2e::exchange(server.port(), "GET /%zz HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(refused->body, "400 Bad Request");
  e2e::expectRouteAnswer("/api/status",
                         e2e::exchange(server.port(), e2e::closingRequest("/api/status")));

  // An unsent reply holds the lines it was made from, at most 64 KiB of rendered bytes and its
  // connection's buffers; 256 KiB a reply covers the latter two with room to spare, 64 MiB the
  // rest of the process. For these clients the bound is about 700 MiB, of which 600 MiB are
  // lines; a server that rendered each body whole before sending would hold some 1200 MiB.
  const std::size_t resident = e2e::residentBytes(pid);
  RecordProperty("resident_mib", static_cast<int>(resident / kMiB));
  const std::size_t bound = kLogClients * (kLines * kLineBytes + 256 * kKiB) +
                            kPageClients * (kPageLines * kLineBytes + 256 * kKiB) + 64 * kMiB;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's redzones, quarantine and shadow memory make the figure meaningless.
  static_cast<void>(bound);
#else
  EXPECT_LT(resident, bound) << "resident MiB: " << resident / kMiB;
#endif

  // Every stalled reply arrives whole once its client reads; the larger buffer only makes the
  // reading quicker.
  const std::string page = e2e::withoutTimes(e2e::getBody(server.port(), "/"));
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    const int bigger = 4 * static_cast<int>(kMiB);
    ::setsockopt(stalled[i]->fd(), SOL_SOCKET, SO_RCVBUF, &bigger, sizeof bigger);
    if (i < kLogClients) {
      EXPECT_EQ(e2e::differenceFromChunkedReply(*stalled[i], log), "");
      continue;
    }
    const auto reply = stalled[i]->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(e2e::withoutTimes(reply->body) == page) << "a page of " << reply->body.size();
  }
  EXPECT_EQ(server.err(), "");
}

TEST(Independence, OpenConnectionsLeaveDescriptorsForThePackageFiles) {
  // Services start with a low soft limit and a higher hard one; the server takes the hard one.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  constexpr rlim_t kSoft = 64;
  constexpr int kIdle = 80;
  if (saved.rlim_max < 4 * kIdle) GTEST_SKIP() << "hard descriptor limit too low";
  TempDir dir;
  dir.write("pkg/app/.env", "CF_TUNNEL_TOKEN=set\n");
  const rlimit low{kSoft, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto server =
      std::make_unique<e2e::Server>(std::vector<std::string>{"-pkg", dir.path() + "/pkg"});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<Connection>(server->port()));
  const auto reply = e2e::exchange(server->port(), e2e::closingRequest("/api/status"));
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find("\"configured\":true"), std::string::npos) << reply->body;
  EXPECT_EQ(server->err(), "");
}

}  // namespace
