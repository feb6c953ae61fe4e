// A crowd of one host that holds descriptors or memory: a fresh client is still answered, the
// idle and unfinished connections make room, and busy ones are left alone.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "descriptor_exhaustion.hpp"
#include "harness.hpp"
#include "package.hpp"
#include "process_view.hpp"
#include "server/waiting_connections.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using cfs::server::kMaxWaitingHeadBytes;
using cfs::server::kMostClosedForRoom;
using cfs::testing::waitUntil;
using e2e::Connection;
using Connections = std::vector<std::unique_ptr<Connection>>;

/// The 431 of a head over the limit, byte for byte.
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "431 Request Header Fields Too Large";

/// Expects the page route's 404 to GET /x on a fresh connection.
void expectFreshClientAnswered(const e2e::Server& server) {
  const std::optional<e2e::Response> r = e2e::exchange(server.port(), e2e::closingRequest("/x"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
}

/// The descriptors the server holds once the connections before have gone.
std::size_t settledDescriptors(const e2e::Server& server) {
  std::size_t previous = 0, now = 0;
  waitUntil(
      [&] {
        previous = std::exchange(now, e2e::openDescriptors(server.pid()));
        return previous == now;
      },
      10s, 50ms);
  return now;
}

/// True when the server closed `connection` without sending a byte.
bool closedInSilence(Connection& connection) {
  return connection.closedByPeer() && connection.readAll(0ms).empty();
}

TEST(Crowd, ClosesIdleConnectionsAndUnfinishedHeadsToMakeRoomForAFreshClient) {
  constexpr std::size_t kBusy = 2, kIdle = 40, kSlow = 100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < 512) GTEST_SKIP() << "descriptor limit too low: " << own.rlim_cur;
  e2e::Package p;
  const e2e::Server server(p.args());
  expectFreshClientAnswered(server);
  // One descriptor to spare once all of them are in, for the last slow head.
  const std::size_t base = settledDescriptors(server);
  const rlim_t table = base + kBusy + kIdle + kSlow + 1;
  const rlimit limit{table, table};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  // Oldest of all: connections with complete heads, whose bodies never come.
  Connections busy, idle, slow;
  for (std::size_t i = 0; i < kBusy; ++i) {
    busy.push_back(std::make_unique<Connection>(server.port()));
    busy.back()->send(e2e::request("/x") + std::string(e2e::kHeldHead));
    ASSERT_TRUE(busy.back()->read());
  }
  // Idle keep-alive connections, each answered once.
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Connection>(server.port()));
    idle.back()->send(e2e::request("/x"));
    ASSERT_TRUE(idle.back()->read());
  }
  // Heads that never end, one byte more from each of the oldest meanwhile.
  const auto slowHead = [&] {
    slow.push_back(std::make_unique<Connection>(server.port()));
    slow.back()->send("GET /x HTTP/1.1\r\nHost: localhost\r\nX-Slow: ");
  };
  for (std::size_t i = 0; i < kSlow; ++i) {
    slowHead();
    if (i >= 10) slow[i - 10]->send("s");
  }
  // Once the server has taken them all in and read every byte, they wait in the order they
  // came. The next one takes the last descriptor, and the accept after it fails.
  ASSERT_TRUE(waitUntil(
      [&] {
        return e2e::openDescriptors(server.pid()) == table - 1 &&
               e2e::unreadBytesAt(server.port()) == 0;
      },
      10s));
  slowHead();

  expectFreshClientAnswered(server);
  // That one failure closed every idle connection first, then the longest-waiting heads, as
  // many as one failure closes at most. Nothing was sent to them.
  for (std::size_t i = 0; i < kIdle; ++i) EXPECT_TRUE(closedInSilence(*idle[i])) << "idle " << i;
  const std::size_t closedHeads = kMostClosedForRoom - kIdle;
  for (std::size_t i = 0; i < closedHeads; ++i) EXPECT_TRUE(closedInSilence(*slow[i])) << i;
  for (std::size_t i = closedHeads; i < slow.size(); ++i)
    EXPECT_FALSE(e2e::hasBytes(*slow[i])) << i;
  // The heads left and the busy connections are still served.
  slow.back()->send("\r\n\r\n");
  const std::optional<e2e::Response> r = slow.back()->read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  for (const auto& c : busy) {
    c->send("x");
    const std::optional<e2e::Response> answer = c->read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 404);
  }
  // The failed accept is the only thing the server logged; its writer thread writes the line
  // a moment later.
  waitUntil([&] { return !server.err().empty(); }, 10s);
  const std::string err = server.err();
  ASSERT_NE(err, "");
  for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
    EXPECT_NE(err.substr(at, end - at).find(" http: Accept error: accept tcp 127.0.0.1:"),
              std::string::npos)
        << err.substr(at, end - at);
  }
  EXPECT_TRUE(server.alive());
}

TEST(Crowd, RefusesTheLargestHeadsWhileUnfinishedHeadsHoldTooMuch) {
  // Each request line holds a block of 1 MiB, and never ends; together they hold more than
  // all unfinished heads may.
  constexpr std::size_t kLineBytes = 600'000;
  constexpr std::size_t kHeads = kMaxWaitingHeadBytes / (1 << 20) + 8;
  e2e::Package p;
  const e2e::Server server(p.args());
  Connections heads;
  for (std::size_t i = 0; i < kHeads; ++i) {
    heads.push_back(std::make_unique<Connection>(server.port()));
    heads.back()->send("GET /" + std::string(kLineBytes - 5, 'a'));
  }

  std::vector<std::string> answers(kHeads);
  std::size_t refused = 0;
  waitUntil(
      [&] {
        refused = 0;
        for (std::size_t i = 0; i < kHeads; ++i) {
          if (e2e::hasBytes(*heads[i])) answers[i] += heads[i]->readAll(100ms);
          refused += answers[i].empty() ? 0 : 1;
        }
        return refused >= kHeads - kMaxWaitingHeadBytes / (1 << 20);
      },
      20s, 20ms);
  EXPECT_GE(refused, kHeads - kMaxWaitingHeadBytes / (1 << 20));
  EXPECT_LT(refused, kHeads);
  // Those refused got the refusal of a head over the limit; the others are still read.
  for (std::size_t i = 0; i < kHeads; ++i) {
    if (!answers[i].empty()) {
      EXPECT_EQ(answers[i], kHeadTooLarge) << "head " << i;
    }
  }
  expectFreshClientAnswered(server);

  // Without such a crowd, a single head up to the limit is served.
  heads.clear();
  settledDescriptors(server);
  Connection one(server.port());
  one.send("GET /x?" + std::string(1'000'000, 'q') + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::optional<e2e::Response> r = one.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(server.alive());
  EXPECT_EQ(server.err(), "");
}

}  // namespace
