// Each connection on its own: requests that wait hold back no other connection, and load does
// not turn into files that cannot be opened.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using cfs::testing::TempDir;
using e2e::Connection;

/// The number of threads of process `pid`.
int threadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == "Threads:") {
      int count = 0;
      status >> count;
      return count;
    }
  }
  return 0;
}

TEST(Independence, RequestsThatWaitHoldBackNoOtherConnection) {
  // 1000 lines of 8 KiB: each reply to /logs?n=1000 is far larger than what the sockets hold
  // while its client reads nothing, so its handler waits in the middle of the body.
  constexpr int kLines = 1000;
  constexpr std::size_t kLineBytes = 8 * 1024;
  std::string log;
  for (int i = 0; i < kLines; ++i) log += std::string(kLineBytes - 1, 'a' + i % 26) + "\n";
  TempDir dir;
  e2e::Server server({"-pkg", dir.path() + "/pkg", "-log", dir.write("run.log", log)});

  // More waiting requests than a small fixed pool would have threads: the work runs on as
  // many threads as the requests in progress need.
  constexpr int kWaiting = 12;
  const int threadsBefore = threadCount(server.pid());
  std::vector<std::unique_ptr<Connection>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Connection>(server.port(), 4096));
    waiting.back()->send(e2e::get("/logs?n=1000"));
  }
  // Every waiting request holds a thread of its own in the middle of its reply.
  for (int tries = 0; tries < 5000 && threadCount(server.pid()) < threadsBefore + kWaiting;
       ++tries) {
    ::usleep(1000);
  }
  ASSERT_GE(threadCount(server.pid()), threadsBefore + kWaiting);

  // Neither a reply that reads no file nor one that reads every file of the package waits for
  // them: both complete while the waiting replies cannot.
  const auto notFound = e2e::exchange(server.port(), e2e::get("/x"));
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->status, 404);
  const auto status = e2e::exchange(server.port(), e2e::get("/api/status"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_NE(status->body.find("\"last_log\":[\""), std::string::npos);

  // The waiting replies arrive whole once their clients read.
  for (const auto& connection : waiting) {
    const auto reply = connection->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, log);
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
  const auto reply = e2e::exchange(server->port(), e2e::get("/api/status"));
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find("\"configured\":true"), std::string::npos) << reply->body;
  EXPECT_EQ(server->err(), "");
}

}  // namespace
