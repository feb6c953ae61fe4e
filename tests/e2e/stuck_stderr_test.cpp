// Standard error that nobody reads, as when a supervisor stops draining the pipe it gave: the
// server goes on answering while its log lines wait, and the lines come out whole once read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "process_view.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Connection;

/// A one-page pipe whose buffer is full before the server gets its writing end, so that every
/// line the server writes meets a pipe that takes nothing until the test reads.
class FullPipe {
 public:
  FullPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    ::fcntl(writeEnd_, F_SETPIPE_SZ, 4096);
    // Filled without waiting, then made blocking again, as a standard error normally is.
    ::fcntl(writeEnd_, F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '#');
    for (ssize_t n; (n = ::write(writeEnd_, filler.data(), filler.size())) > 0;) {
      filled_ += static_cast<std::size_t>(n);
    }
    ::fcntl(writeEnd_, F_SETFL, 0);
  }
  ~FullPipe() {
    closeWriteEnd();
    if (readEnd_ >= 0) ::close(readEnd_);
  }
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;

  bool ok() const { return readEnd_ >= 0 && filled_ > 0; }
  int writeEnd() const { return writeEnd_; }
  void closeWriteEnd() {
    if (writeEnd_ >= 0) ::close(writeEnd_);
    writeEnd_ = -1;
  }

  /// Reads the filler, then what comes after it until nothing has come for `quiet`.
  std::string readUntilQuiet(std::chrono::milliseconds quiet) {
    std::string out;
    pollfd p{readEnd_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0 && readSome(out)) {
    }
    return dropFiller(out);
  }

  /// Reads what is left once no writer is left.
  std::string readToEnd() {
    std::string out;
    while (readSome(out)) {
    }
    return dropFiller(out);
  }

 private:
  bool readSome(std::string& out) {
    std::array<char, 4096> chunk;
    const ssize_t n = ::read(readEnd_, chunk.data(), chunk.size());
    if (n <= 0) return false;
    out.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }

  std::string dropFiller(std::string out) {
    const std::size_t filler = std::min(filled_, out.size());
    EXPECT_EQ(out.substr(0, filler), std::string(filler, '#'));
    filled_ -= filler;
    return out.substr(filler);
  }

  int readEnd_ = -1;
  int writeEnd_ = -1;
  std::size_t filled_ = 0;
};

/// Asks for GET /x on `client` and expects the page route's 404.
void expectNotFound(Connection& client) {
  client.send(e2e::request("/x"));
  const std::optional<e2e::Response> r = client.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
}

/// Fills the server's descriptor table with answered keep-alive clients, which it returns: from
/// then on every accept fails, and each failure is logged, until one of them leaves.
std::vector<std::unique_ptr<Connection>> exhaustDescriptors(const e2e::Server& server) {
  std::vector<std::unique_ptr<Connection>> clients;
  clients.push_back(std::make_unique<Connection>(server.port()));
  expectNotFound(*clients.back());
  // Once the start-up probe's connection is gone, the listener and this client are the only
  // sockets.
  e2e::Descriptors open = e2e::descriptorsOf(server.pid());
  for (int i = 0; i < 1000 && open.sockets != 2; ++i) {
    std::this_thread::sleep_for(2ms);
    open = e2e::descriptorsOf(server.pid());
  }
  EXPECT_EQ(open.sockets, 2);
  const auto highest =
      static_cast<rlim_t>(*std::max_element(open.numbers.begin(), open.numbers.end()));
  const rlimit limit{highest + 1, highest + 1};
  EXPECT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  for (std::size_t gap = open.numbers.size(); gap < highest + 1; ++gap) {
    clients.push_back(std::make_unique<Connection>(server.port()));
    expectNotFound(*clients.back());
  }
  return clients;
}

TEST(StuckStandardError, ServingGoesOnWhileNobodyReadsTheLogLines) {
  FullPipe pipe;
  ASSERT_TRUE(pipe.ok());
  auto server =
      std::make_unique<e2e::Server>(std::vector<std::string>{}, std::vector<std::string>{}, "",
                                    "127.0.0.1", std::nullopt, pipe.writeEnd());
  pipe.closeWriteEnd();
  const std::uint16_t port = server->port();
  std::vector<std::unique_ptr<Connection>> clients = exhaustDescriptors(*server);
  ASSERT_FALSE(HasFatalFailure());

  // In each round the server first logs failed accepts for a while; then a client that stayed
  // is answered, and so is a fresh one, accepted once another client leaves.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::this_thread::sleep_for(100ms);
    expectNotFound(*clients.back());
    auto fresh = std::make_unique<Connection>(server->port());
    clients.front() = std::move(fresh);
    expectNotFound(*clients.front());
    ASSERT_FALSE(HasFatalFailure());
  }
  EXPECT_TRUE(server->alive());

  // With descriptors to spare the server stops logging; the queued lines come out as the pipe
  // is read, and whatever the writer was at when the server is killed follows.
  clients.clear();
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
