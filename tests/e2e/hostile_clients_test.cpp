// Clients that stall, dribble or leave: the server keeps serving everyone else and keeps no
// descriptor of a client that went away.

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
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using cfs::testing::TempDir;
using cfs::testing::waitUntil;
using e2e::Connection;
using e2e::expectRouteAnswer;
using e2e::request;

/// Waits, a bounded while, until the server holds `want` descriptors; returns the last count.
std::size_t settleDescriptors(const e2e::Server& server, std::size_t want) {
  std::size_t now = 0;
  waitUntil(
      [&] {
        now = e2e::openDescriptors(server.pid());
        return now == want;
      },
      5s);
  return now;
}

/// The descriptors of a server that has answered one request and closed every connection.
std::size_t idleDescriptors(const e2e::Server& server) {
  EXPECT_TRUE(e2e::exchange(server.port(), e2e::closingRequest("/logs?n=1")));
  // The connections of the start-up probe and of the request above go away in their own time:
  // the count is taken once it has held still for 50 ms.
  std::optional<std::size_t> previous;
  std::size_t now = 0;
  waitUntil(
      [&] {
        now = e2e::openDescriptors(server.pid());
        const bool still = previous == now;
        previous = now;
        return still;
      },
      60s, 50ms);
  return now;
}

/// Closes with a reset instead of an orderly end, as a client that crashed would.
void resetConnection(Connection& conn) {
  const linger abort{1, 0};
  ::setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

/// A line of the run log below; 1000 lines of 2000 bytes fill any socket buffer.
std::string logLine(int i, std::size_t fill) {
  return "line " + std::to_string(i) + std::string(fill, '.');
}

/// A server of a package without settings whose run log holds 1000 lines and "last".
std::unique_ptr<e2e::Server> serverWithLog(const TempDir& dir, std::size_t fill) {
  std::string log;
  for (int i = 0; i < 1000; ++i) log += logLine(i, fill) + "\n";
  log += "last\n";
  return std::make_unique<e2e::Server>(
      std::vector<std::string>{"-pkg", dir.path() + "/pkg", "-log", dir.write("run.log", log)});
}

TEST(HostileClients, OthersAreServedWhileClientsStayMuteDribbleOrLeaveMidResponse) {
  TempDir dir;
  const std::unique_ptr<e2e::Server> server = serverWithLog(dir, 2000);
  const std::size_t idle = idleDescriptors(*server);
  const std::uint16_t port = server->port();

  std::vector<std::unique_ptr<Connection>> mute;
  for (int i = 0; i < 50; ++i) mute.push_back(std::make_unique<Connection>(port));

  const std::string slowHead = request("/logs?n=1", "X-Slow: 1\r\n");
  std::vector<std::unique_ptr<Connection>> dribbling;
  for (int i = 0; i < 10; ++i) {
    dribbling.push_back(std::make_unique<Connection>(port));
    for (std::size_t at = 0; at + 1 < slowHead.size(); ++at) {
      dribbling.back()->send(slowHead.substr(at, 1));
    }
  }

  // Each leaver asks for about 2 MB, four times over, takes a little and goes, half of them
  // with a reset.
  for (int i = 0; i < 20; ++i) {
    Connection leaver(port);
    std::string asks;
    for (int k = 0; k < 4; ++k) asks += request("/logs?n=1000");
    leaver.send(asks);
    char some[512];
    EXPECT_GT(::recv(leaver.fd(), some, sizeof some, 0), 0);
    if (i % 2 == 0) resetConnection(leaver);
    const auto r = e2e::exchange(port, e2e::closingRequest("/logs?n=1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "last\n");
  }

  for (const std::string target : {"/api/status", "/", "/logs?n=5"}) {
    expectRouteAnswer(target, e2e::exchange(port, e2e::closingRequest(target)));
  }
  // The dribbling heads end now and are answered in full.
  for (auto& conn : dribbling) {
    conn->send(slowHead.substr(slowHead.size() - 1));
    const auto r = conn->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "last\n");
  }

  mute.clear();
  dribbling.clear();
  // Every connection of a client that went away is closed: nothing is left open.
  EXPECT_EQ(settleDescriptors(*server, idle), idle);
  EXPECT_TRUE(server->alive());
  EXPECT_EQ(server->err(), "");
}

TEST(HostileClients, ServesAThousandConcurrentConnections) {
  constexpr int kClients = 1000;
  // The server inherits this limit; each client costs one descriptor here and one there.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr rlim_t kWanted = 2 * kClients + 256;
  if (limit.rlim_cur < kWanted) {
    limit.rlim_cur = std::min(kWanted, limit.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  if (limit.rlim_cur < kWanted) GTEST_SKIP() << "descriptor limit too low: " << limit.rlim_cur;
  TempDir dir;
  const std::unique_ptr<e2e::Server> server = serverWithLog(dir, 20);
  const std::size_t idle = idleDescriptors(*server);

  const std::string targets[] = {"/api/status", "/", "/logs?n=3", "/logs?n=20"};
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<Connection>(server->port()));
  // Every connection is open at once, each with a request outstanding, before any is read.
  for (int i = 0; i < kClients; ++i) clients[i]->send(request(targets[i % 4]));
  for (int i = 0; i < kClients; ++i) {
    const std::string& target = targets[i % 4];
    const auto r = clients[i]->read();
    expectRouteAnswer(target, r);
    if (target == "/logs?n=3" && r) {
      EXPECT_EQ(r->body, logLine(998, 20) + "\n" + logLine(999, 20) + "\nlast\n");
    }
  }
  // Answered connections stay open until their clients leave.
  EXPECT_GE(e2e::openDescriptors(server->pid()), idle + kClients);
  clients.clear();
  EXPECT_EQ(settleDescriptors(*server, idle), idle);
  EXPECT_EQ(server->err(), "");
}

}  // namespace
