// Standard error that nobody reads, as when a supervisor stops draining the pipe it gave: the
// server goes on answering while its log lines wait, and the lines come out whole once read.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "descriptor_exhaustion.hpp"
#include "harness.hpp"
#include "support/test_pipe.hpp"

namespace {

using namespace std::chrono_literals;
using cfs::testing::TestPipe;
using e2e::Connection;

TEST(StuckStandardError, ServingGoesOnWhileNobodyReadsTheLogLines) {
  // Full before the server gets its writing end, so that every line the server writes meets a
  // pipe that takes nothing until the test reads.
  TestPipe pipe;
  ASSERT_TRUE(pipe.ok());
  ASSERT_TRUE(pipe.stick());
  auto server =
      std::make_unique<e2e::Server>(std::vector<std::string>{}, std::vector<std::string>{}, "",
                                    "127.0.0.1", std::nullopt, pipe.writeEnd());
  pipe.closeWriteEnd();
  const std::uint16_t port = server->port();
  // Answered clients that stay busy fill the descriptor table: from then on every accept fails,
  // and each failure is logged, until one of them leaves.
  std::vector<std::unique_ptr<Connection>> clients;
  e2e::exhaustDescriptors(
      *server, [](Connection& client) { e2e::expectNotFoundThenHold(client); }, clients);
  ASSERT_FALSE(HasFatalFailure());

  // In each round the server first logs failed accepts for a while; then a client that stayed
  // is answered, and so is a fresh one, accepted once another client leaves.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::this_thread::sleep_for(100ms);
    e2e::expectHeldAnswered(*clients.back());
    auto fresh = std::make_unique<Connection>(server->port());
    clients.front() = std::move(fresh);
    e2e::expectNotFoundThenHold(*clients.front());
    ASSERT_FALSE(HasFatalFailure());
  }
  EXPECT_TRUE(server->alive());

  // With descriptors to spare the server stops logging; the queued lines come out as the pipe
  // is read, and whatever the writer was at when the server is killed follows.
  clients.clear();
  ASSERT_TRUE(pipe.unstick());
  std::string text = pipe.readUntilQuiet(1500ms);
  server.reset();
  text += pipe.readToEnd();

  // Every line whole, the same apart from its stamp and its pause; the pauses double from 5 ms
  // in each run of failures, so no line of a run is missing or out of order.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*?)(\d+)(ms|s))");
  const std::string message = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port) +
                              ": accept: too many open files; retrying in ";
  int lines = 0, runs = 0, previousMs = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string one = text.substr(start, end - start);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(one, match, line)) << one;
    EXPECT_EQ(match[1].str(), message);
    const int pauseMs = std::stoi(match[2].str()) * (match[3].str() == "s" ? 1000 : 1);
    if (pauseMs == 5) {
      ++runs;
    } else {
      EXPECT_EQ(pauseMs, std::min(previousMs * 2, 1000)) << one;
    }
    previousMs = pauseMs;
    ++lines;
  }
  EXPECT_EQ(start, text.size());
  // A run of failures starts after each accept at the limit: at least one per round.
  EXPECT_GE(runs, 3) << text;
  EXPECT_GE(lines, runs);
}

}  // namespace
