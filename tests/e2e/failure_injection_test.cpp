// Calls that fail inside the server, as on a box out of memory, on a failing disk or with
// clients that vanish mid-reply, on threads long in service or just started for slow file
// work: a failure ends at most the connection it struck. Every reply a client receives is whole
// and well formed, or the beginning of one cut where its connection ended; the process lives
// on; and once the failures stop, every route answers as before.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fault_library.hpp"
#include "harness.hpp"
#include "package.hpp"
#include "reply_stream.hpp"

namespace {

using namespace std::chrono_literals;
using cfs::testing::FaultControl;
using e2e::Expectation;
using e2e::StreamReport;

/// Every Nth call fails, for each of these N in turn.
constexpr std::uint32_t kEveryNth[] = {7, 13, 31, 97, 257};
/// Connections per N, each with one to four requests.
constexpr int kConnections = 120;
/// How long a connection may go without a byte or an end; only a broken server takes it.
constexpr auto kStallLimit = 30s;
/// Requests held at the open of the run log, each on a thread of its own: fewer than the server
/// lets into file work at once, and enough threads that a failure strikes some of them where
/// they first allocate for themselves.
constexpr std::uint32_t kHeldRequests = 40;
/// How long the number of held requests must stay the same before a test takes it as all the
/// server holds at once: many times the moment for which threads are held before another starts.
constexpr auto kHeldSettle = 1s;

using BodyTest = std::function<bool(std::string_view, bool)>;

/// The body `full`, or an empty one where reading the file failed; cut, a beginning of `full`.
BodyTest fullOrEmpty(std::string full) {
  return [full = std::move(full)](std::string_view got, bool whole) {
    return whole ? got == full || got.empty() : std::string_view(full).starts_with(got);
  };
}

/// A body from `start` to `end`, whatever the files held; cut, a beginning of one.
BodyTest framedBy(std::string start, std::string end) {
  return [start = std::move(start), end = std::move(end)](std::string_view got, bool whole) {
    if (whole) return got.starts_with(start) && got.ends_with(end);
    return got.starts_with(start) || std::string_view(start).starts_with(got);
  };
}

/// One kind of request: how it is written, and what it must get.
struct Route {
  std::string name;
  std::string method, target, fields, body;
  Expectation want;
  bool refused = false;  ///< an unreadable request: the server answers and closes

  /// The request; `last` asks the server to close the connection after its reply.
  std::string text(bool last) const {
    if (refused) return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    return e2e::request(target, fields + (last ? "Connection: close\r\n" : ""), method) + body;
  }
};

/// 1000 lines of 200 bytes: /logs?n=1000 sends about 200 KiB, in several batches.
std::string longLog() {
  std::string log;
  for (int i = 0; i < 1000; ++i) {
    const std::string number = std::to_string(i);
    log += number + std::string(199 - number.size(), '.') + "\n";
  }
  return log;
}

/// Routes that read the run log: the first ones of routes().
constexpr std::size_t kLogReadingRoutes = 4;

/// Every kind of request, those that read the run log first; the second one asks for the whole
/// log.
std::vector<Route> routes(const std::string& log) {
  const std::string lastFive = log.substr(log.size() - 5 * 200);
  const BodyTest page = framedBy("<!doctype html>", "</html>");
  const BodyTest json = framedBy("{\"now\":\"", "]}\n");
  return {
      {"logs?n=5", "GET", "/logs?n=5", "", "", {false, 200, true, fullOrEmpty(lastFive)}},
      {"logs?n=1000", "GET", "/logs?n=1000", "", "", {false, 200, true, fullOrEmpty(log)}},
      {"page", "GET", "/", "", "", {false, 200, true, page}},
      {"status", "GET", "/api/status", "", "", {false, 200, true, json}},
      {"not found", "GET", "/x", "", "", {false, 404, true, e2e::exactly("404 page not found\n")}},
      {"redirect",
       "GET",
       "//logs?n=5",
       "",
       "",
       {false, 307, true, e2e::exactly("<a href=\"/logs?n=5\">Temporary Redirect</a>.\n\n")}},
      {"head", "HEAD", "/logs", "", "", {true, 200, true, e2e::exactly("")}},
      {"post", "POST", "/api/status", "Content-Length: 3\r\n", "a=1", {false, 200, true, json}},
      {"refused",
       "GET",
       "/%zz",
       "",
       "",
       {false, 400, false, e2e::exactly("400 Bad Request")},
       true},
  };
}

enum class Received { Bytes, End, Stalled };

/// Appends what arrives next on `fd` to `stream`.
Received receive(int fd, std::string& stream) {
  pollfd ready{fd, POLLIN, 0};
  const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(kStallLimit).count();
  if (::poll(&ready, 1, static_cast<int>(waitMs)) <= 0) return Received::Stalled;
  char chunk[65536];
  const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
  // A reset ends the connection as a close does; what came before it stands.
  if (got <= 0) return Received::End;
  stream.append(chunk, static_cast<std::size_t>(got));
  return Received::Bytes;
}

/// The requests of one connection and what came back: sent all at once, or each once the reply
/// before it is whole.
class Conversation {
 public:
  /// Connects and sends every request, or only the first.
  Conversation(std::uint16_t port, std::vector<const Route*> script, bool pipelined)
      : script_(std::move(script)) {
    for (const Route* route : script_) asked_.push_back(route->want);
    try {
      connection_ = std::make_unique<e2e::Connection>(port);
    } catch (const std::exception&) {
      return;
    }
    if (!pipelined) {
      connection_->send(text(sent_++));
      return;
    }
    std::string all;
    for (; sent_ < script_.size(); ++sent_) all += text(sent_);
    connection_->send(all);
  }

  /// Sends the rest in turn and judges what comes back until the server closes the connection.
  StreamReport finish() {
    if (!connection_) return {0, false, "the server takes no connection"};
    for (;;) {
      if (sent_ < script_.size()) {
        const StreamReport sofar = e2e::judgeReplies(stream_, asked_, false);
        if (!sofar.fault.empty()) return sofar;
        if (sofar.whole == static_cast<int>(sent_)) {
          connection_->send(text(sent_++));
          continue;
        }
      }
      switch (receive(connection_->fd(), stream_)) {
        case Received::Bytes:
          continue;
        case Received::End:
          return e2e::judgeReplies(stream_, asked_, true);
        case Received::Stalled: {
          const StreamReport sofar = e2e::judgeReplies(stream_, asked_, false);
          return {sofar.whole, false,
                  "neither a byte nor the end for a long while, after " +
                      std::to_string(sofar.whole) + " whole replies and " +
                      std::to_string(stream_.size()) + " bytes"};
        }
      }
    }
  }

 private:
  /// Request `i`; the last one asks the server to close the connection after its reply.
  std::string text(std::size_t i) const { return script_[i]->text(i + 1 == script_.size()); }

  std::vector<const Route*> script_;
  std::vector<Expectation> asked_;
  std::unique_ptr<e2e::Connection> connection_;
  std::size_t sent_ = 0;
  std::string stream_;
};

/// Sends `script` on one connection and judges what comes back.
StreamReport converse(std::uint16_t port, const std::vector<const Route*>& script, bool pipelined) {
  return Conversation(port, script, pipelined).finish();
}

/// One kind of failure, or several at once.
struct Injection {
  std::string name;
  std::vector<std::atomic<std::uint32_t> FaultControl::*> every;
  std::vector<std::atomic<std::uint32_t> FaultControl::*> failed;
  bool logs = false;  ///< failures of this kind may write the handler-failure line
};

std::string nameOf(const ::testing::TestParamInfo<Injection>& info) {
  return info.param.name;
}

void PrintTo(const Injection& injection, std::ostream* out) {
  *out << injection.name;
}

/// The sum of the counters `fields` of `control`.
std::uint64_t sum(FaultControl& control,
                  const std::vector<std::atomic<std::uint32_t> FaultControl::*>& fields) {
  std::uint64_t total = 0;
  for (const auto field : fields) total += (control.*field).load();
  return total;
}

class FailureInjection : public ::testing::TestWithParam<Injection> {
 protected:
  void SetUp() override {
    if (const std::string why = e2e::whyNoFaultLibrary(); !why.empty()) GTEST_SKIP() << why;
    p_.dir.write("pkg/app/.env", "CF_TUNNEL_TOKEN=t\n");
    p_.dir.write("config/secrets.env", "CF_TUNNEL_TOKEN=shared\n");
    p_.dir.write("run.log", log_);
    faults_ = std::make_unique<e2e::FaultLibrary>(p_.dir);
    // Opens of the run log wait while the gate file exists, which it does only where a test
    // makes it.
    server_ = std::make_unique<e2e::Server>(
        p_.args(), faults_->environment({std::string(cfs::testing::kHoldPathEnv) + "=/run.log",
                                         std::string(cfs::testing::kHoldGateEnv) + "=" + gate_}));
  }

  /// A connection of one to four requests of any kind, sent all at once or one by one.
  struct Script {
    std::vector<const Route*> routes;
    bool pipelined = false;
  };
  Script randomScript(std::mt19937& random) const {
    Script script;
    const std::size_t count = 1 + random() % 4;
    for (std::size_t i = 0; i < count; ++i) {
      // The refused request closes its connection, so it can only come last.
      const bool last = i + 1 == count;
      script.routes.push_back(&routes_[random() % (routes_.size() - (last ? 0 : 1))]);
    }
    script.pipelined = random() % 2 == 0;
    return script;
  }

  /// What the connections of one round got.
  struct Tally {
    int whole = 0, cut = 0, unanswered = 0;

    void add(const Script& script, const StreamReport& report) {
      std::string asked;
      for (const Route* route : script.routes) asked += " " + route->name;
      EXPECT_EQ(report.fault, "") << (script.pipelined ? "pipelined:" : "one by one:") << asked;
      whole += report.whole;
      cut += report.cut ? 1 : 0;
      unanswered += static_cast<int>(script.routes.size()) - report.whole - (report.cut ? 1 : 0);
    }
  };

  /// Stops the failures of a round in which every Nth call failed, and checks the server
  /// answers as before.
  void endRound(std::uint32_t n, std::uint64_t failedBefore, const Tally& tally) {
    const Injection& injection = GetParam();
    FaultControl& control = faults_->control();
    for (const auto every : injection.every) (control.*every).store(0);
    const std::uint64_t failed = sum(control, injection.failed) - failedBefore;
    RecordProperty(injection.name + "_every_" + std::to_string(n),
                   "failed calls " + std::to_string(failed) + ", whole replies " +
                       std::to_string(tally.whole) + ", cut " + std::to_string(tally.cut) +
                       ", unanswered " + std::to_string(tally.unanswered));
    // Otherwise the round has tested nothing.
    EXPECT_GT(failed, 0u);
    expectEveryRouteAnswers();
  }

  void closeGate() { p_.dir.write("gate", ""); }
  void openGate() { ::unlink(gate_.c_str()); }

  /// Waits, a bounded while, until `count` opens wait at the gate or their number has stayed
  /// the same for kHeldSettle; returns how many wait.
  std::uint32_t waitUntilHeld(std::uint32_t count) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + 60s;
    std::uint32_t held = 0;
    auto changed = Clock::now();
    while (Clock::now() < deadline) {
      const std::uint32_t now = faults_->control().heldNow.load();
      if (now >= count) return now;
      if (now != held) {
        held = now;
        changed = Clock::now();
      } else if (held > 0 && Clock::now() - changed > kHeldSettle) {
        return held;
      }
      std::this_thread::sleep_for(2ms);
    }
    return held;
  }

  /// Every route answers in full, as without failures; the log is read whole again.
  void expectEveryRouteAnswers() {
    Route wholeLog = routes_[1];
    wholeLog.name += " read whole";
    wholeLog.want.bodyFits = e2e::exactly(log_);
    std::vector<const Route*> all{&wholeLog};
    for (const Route& route : routes_) all.push_back(&route);
    for (const Route* route : all) {
      SCOPED_TRACE(route->name);
      const StreamReport report = converse(server_->port(), {route}, false);
      EXPECT_EQ(report.fault, "");
      EXPECT_EQ(report.whole, 1);
    }
  }

  /// The first line of the server's standard error that is neither a handler-failure line
  /// nor a line of the trace after it (which has no time stamp); empty when there is none.
  std::string strayLogLine() const {
    static const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
    static const std::regex failure(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: panic serving 127\.0\.0\.1:\d+: .*)");
    std::istringstream lines(server_->err());
    for (std::string line; std::getline(lines, line);) {
      const bool allowed =
          GetParam().logs && (std::regex_match(line, failure) || !std::regex_match(line, stamped));
      if (!allowed) return line;
    }
    return "";
  }

  const std::string log_ = longLog();
  const std::vector<Route> routes_ = routes(log_);
  e2e::Package p_;
  std::string gate_ = p_.dir.file("gate");
  std::unique_ptr<e2e::FaultLibrary> faults_;
  std::unique_ptr<e2e::Server> server_;
};

TEST_P(FailureInjection, EndsOnlyTheConnectionStruckAndLeavesEveryReplyWellFormed) {
  const Injection& injection = GetParam();
  FaultControl& control = faults_->control();
  expectEveryRouteAnswers();
  std::mt19937 random(20261215);
  for (const std::uint32_t n : kEveryNth) {
    SCOPED_TRACE("every " + std::to_string(n) + "th call fails");
    const std::uint64_t failedBefore = sum(control, injection.failed);
    for (const auto every : injection.every) (control.*every).store(n);

    Tally tally;
    for (int c = 0; c < kConnections; ++c) {
      const Script script = randomScript(random);
      tally.add(script, converse(server_->port(), script.routes, script.pipelined));
      ASSERT_TRUE(server_->alive()) << "the server died; its standard error:\n" << server_->err();
    }
    endRound(n, failedBefore, tally);
  }
  EXPECT_TRUE(server_->alive()) << server_->err();
  EXPECT_EQ(strayLogLine(), "");
}

// Threads started because requests are held inside slow file work allocate for their own
// first use of some things while they serve their first requests: here while calls fail.
// Requests that read the run log wait at its open until many threads are held, then more
// connections of every kind come, and all go on together.
TEST_P(FailureInjection, ThreadsStartedForHeldFileWorkComeThroughFailuresOfTheirFirstRequests) {
  const Injection& injection = GetParam();
  FaultControl& control = faults_->control();
  expectEveryRouteAnswers();
  std::mt19937 random(20261216);
  for (const std::uint32_t n : kEveryNth) {
    SCOPED_TRACE("every " + std::to_string(n) + "th call fails");
    const std::uint64_t failedBefore = sum(control, injection.failed);
    closeGate();
    std::vector<std::pair<Script, std::unique_ptr<Conversation>>> conversations;
    for (std::uint32_t i = 0; i < kHeldRequests; ++i) {
      const Script held{{&routes_[i % kLogReadingRoutes]}, true};
      conversations.emplace_back(
          held, std::make_unique<Conversation>(server_->port(), held.routes, held.pipelined));
    }
    // One held open holds one thread: with two, at least one thread was started for them.
    const std::uint32_t held = waitUntilHeld(kHeldRequests);
    RecordProperty("held_" + std::to_string(n), static_cast<int>(held));
    ASSERT_GE(held, 2u);

    for (const auto every : injection.every) (control.*every).store(n);
    for (int c = 0; c < kConnections; ++c) {
      const Script script = randomScript(random);
      conversations.emplace_back(
          script, std::make_unique<Conversation>(server_->port(), script.routes, script.pipelined));
    }
    openGate();
    Tally tally;
    for (auto& [script, conversation] : conversations) {
      tally.add(script, conversation->finish());
      ASSERT_TRUE(server_->alive()) << "the server died; its standard error:\n" << server_->err();
    }
    endRound(n, failedBefore, tally);
  }
  EXPECT_TRUE(server_->alive()) << server_->err();
  EXPECT_EQ(strayLogLine(), "");
}

INSTANTIATE_TEST_SUITE_P(Calls, FailureInjection,
                         ::testing::Values(Injection{"Allocations",
                                                     {&FaultControl::failAllocationEvery},
                                                     {&FaultControl::failedAllocations},
                                                     true},
                                           Injection{"FileReads",
                                                     {&FaultControl::failFileReadEvery},
                                                     {&FaultControl::failedFileReads}},
                                           Injection{"SocketWrites",
                                                     {&FaultControl::failSocketWriteEvery},
                                                     {&FaultControl::failedSocketWrites}},
                                           Injection{"AllAtOnce",
                                                     {&FaultControl::failAllocationEvery,
                                                      &FaultControl::failFileReadEvery,
                                                      &FaultControl::failSocketWriteEvery},
                                                     {&FaultControl::failedAllocations,
                                                      &FaultControl::failedFileReads,
                                                      &FaultControl::failedSocketWrites},
                                                     true}),
                         nameOf);

}  // namespace
