// Calls that fail inside the server, as on a box out of memory, on a failing disk or with
// clients that vanish mid-reply: a failure ends at most the connection it struck. Every reply
// a client receives is whole and well formed, or the beginning of one cut where its connection
// ended; the process lives on; and once the failures stop, every route answers as before.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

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

/// Every kind of request; the second one asks for the whole log.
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

/// Sends `script` on one connection, all at once or each after the reply before it, and
/// judges what comes back until the server closes the connection.
StreamReport converse(std::uint16_t port, const std::vector<const Route*>& script, bool pipelined) {
  std::vector<Expectation> asked;
  for (const Route* route : script) asked.push_back(route->want);
  const auto text = [&](std::size_t i) { return script[i]->text(i + 1 == script.size()); };
  std::unique_ptr<e2e::Connection> connected;
  try {
    connected = std::make_unique<e2e::Connection>(port);
  } catch (const std::exception&) {
    return {0, false, "the server takes no connection"};
  }
  e2e::Connection& connection = *connected;
  // Pipelined, every request goes out at once and the replies are judged when the connection
  // has ended; one by one, each request goes out once the reply before it is whole.
  std::size_t sent = 0;
  if (pipelined) {
    std::string all;
    for (; sent < script.size(); ++sent) all += text(sent);
    connection.send(all);
  }
  std::string stream;
  for (;;) {
    if (sent < script.size()) {
      const StreamReport sofar = e2e::judgeReplies(stream, asked, false);
      if (!sofar.fault.empty()) return sofar;
      if (sofar.whole == static_cast<int>(sent)) {
        connection.send(text(sent++));
        continue;
      }
    }
    switch (receive(connection.fd(), stream)) {
      case Received::Bytes:
        continue;
      case Received::End:
        return e2e::judgeReplies(stream, asked, true);
      case Received::Stalled: {
        const StreamReport sofar = e2e::judgeReplies(stream, asked, false);
        return {sofar.whole, false,
                "neither a byte nor the end for a long while, after " +
                    std::to_string(sofar.whole) + " whole replies and " +
                    std::to_string(stream.size()) + " bytes"};
      }
    }
  }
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
    server_ = std::make_unique<e2e::Server>(p_.args(), faults_->environment());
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

    int whole = 0, cut = 0, unanswered = 0;
    for (int c = 0; c < kConnections; ++c) {
      std::vector<const Route*> script;
      const std::size_t count = 1 + random() % 4;
      for (std::size_t i = 0; i < count; ++i) {
        // The refused request closes its connection, so it can only come last.
        const bool last = i + 1 == count;
        script.push_back(&routes_[random() % (routes_.size() - (last ? 0 : 1))]);
      }
      const bool pipelined = random() % 2 == 0;
      const StreamReport report = converse(server_->port(), script, pipelined);
      std::string asked;
      for (const Route* route : script) asked += " " + route->name;
      EXPECT_EQ(report.fault, "") << (pipelined ? "pipelined:" : "one by one:") << asked;
      whole += report.whole;
      cut += report.cut ? 1 : 0;
      unanswered += static_cast<int>(script.size()) - report.whole - (report.cut ? 1 : 0);
      ASSERT_TRUE(server_->alive()) << "the server died; its standard error:\n" << server_->err();
    }

    for (const auto every : injection.every) (control.*every).store(0);
    const std::uint64_t failed = sum(control, injection.failed) - failedBefore;
    RecordProperty(injection.name + "_every_" + std::to_string(n),
                   "failed calls " + std::to_string(failed) + ", whole replies " +
                       std::to_string(whole) + ", cut " + std::to_string(cut) + ", unanswered " +
                       std::to_string(unanswered));
    // Otherwise the round has tested nothing.
    EXPECT_GT(failed, 0u);
    expectEveryRouteAnswers();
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
