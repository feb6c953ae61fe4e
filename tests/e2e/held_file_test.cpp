// A file that takes its time to open, as one on a disk that spins up or on a stalled network
// mount does: it holds up the requests that read it and no others, and however many wait for
// it, the server stays within its threads.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_library.hpp"
#include "harness.hpp"
#include "package.hpp"
#include "process_view.hpp"
#include "route_answer.hpp"
#include "streamed_body.hpp"
#include "support/fake_connector.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using cfs::testing::FakeConnector;
using cfs::testing::waitUntil;
using e2e::Connection;
using e2e::hasBytes;

/// Requests inside file work at once at most.
constexpr std::uint32_t kMaxFileWork = cfs::server::kMaxFileWork;

/// A package with a running connector whose pid file lies in a folder "held": while the gate
/// file exists, every open of it waits. Its run log lies elsewhere and opens at once.
class HeldFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = e2e::whyNoFaultLibrary(); !why.empty()) GTEST_SKIP() << why;
    p_.dir.write("pkg/app/.env", "CF_TUNNEL_TOKEN=t\n");
    p_.dir.write("run.log", "first\nsecond\nthird\nfourth\n");
    p_.dir.write("held/cloudflared.pid", connector_.pidText() + "\n");
    faults_ = std::make_unique<e2e::FaultLibrary>(p_.dir);
    std::vector<std::string> args = p_.args();
    args.insert(args.end(), {"-pid", p_.dir.path() + "/held/cloudflared.pid"});
    server_ = std::make_unique<e2e::Server>(
        args, faults_->environment({std::string(cfs::testing::kHoldPathEnv) + "=/held/",
                                    std::string(cfs::testing::kHoldGateEnv) + "=" + gate_}));
    // One answer before the gate closes, so that the C library loads the time zone on one
    // thread: ThreadSanitizer does not see the library's own lock around that load, and would
    // take the many threads that the held requests bring for a race on it.
    e2e::expectRouteAnswer("/api/status",
                           e2e::exchange(server_->port(), e2e::closingRequest("/api/status")));
    p_.dir.write("gate", "");
  }

  /// Waits, a bounded while, until `count` opens wait at the gate, and raises `peakThreads`
  /// to the most threads seen meanwhile; false when they never do.
  bool waitUntilHeld(std::uint32_t count, int& peakThreads) {
    return waitUntil(
        [&] {
          peakThreads = std::max(peakThreads, e2e::threadCount(server_->pid()));
          return faults_->control().heldNow.load() >= count;
        },
        60s);
  }

  void openGate() { ::unlink(gate_.c_str()); }

  /// Requests that need no file at all get their fixed answers.
  void expectAnswersWithoutFiles() {
    const auto notFound = e2e::exchange(server_->port(), e2e::closingRequest("/x"));
    ASSERT_TRUE(notFound);
    EXPECT_EQ(notFound->status, 404);
    EXPECT_EQ(notFound->body, "404 page not found\n");
    const auto options = e2e::exchange(server_->port(), e2e::closingRequest("*", "OPTIONS"));
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 200);
    const auto redirect = e2e::exchange(server_->port(), e2e::closingRequest("//logs?n=2"));
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 307);
    EXPECT_EQ(redirect->header("Location"), "/logs?n=2");
    const auto refused =
        e2e::exchange(server_->port(), "GET /%zz HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(refused->body, "400 Bad Request");
  }

  /// Answers the held requests get once the gate opens: whole, and with the pid file read.
  void expectStatusAnswers(const std::vector<std::unique_ptr<Connection>>& held) {
    for (std::size_t i = 0; i < held.size(); ++i) {
      SCOPED_TRACE("held request " + std::to_string(i));
      const auto reply = held[i]->read();
      e2e::expectRouteAnswer("/api/status", reply);
      if (reply) {
        EXPECT_NE(reply->body.find("\"running\":true,\"pid\":\"" + connector_.pidText() + "\""),
                  std::string::npos)
            << reply->body;
      }
    }
  }

  e2e::Package p_;
  FakeConnector connector_{p_.bin};
  std::string gate_ = p_.dir.file("gate");
  std::unique_ptr<e2e::FaultLibrary> faults_;
  std::unique_ptr<e2e::Server> server_;
};

TEST_F(HeldFile, DelaysNeitherRequestsWithoutFilesNorFileWorkOnOtherFiles) {
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Connection>(server_->port()));
    held.back()->send(e2e::closingRequest("/api/status"));
  }
  int peakThreads = 0;
  ASSERT_TRUE(waitUntilHeld(3, peakThreads)) << faults_->control().heldNow.load() << " held";

  // Answered while three requests wait inside file work: a page that reads nothing, the
  // replies of the HTTP layer, and a reply that reads the run log.
  expectAnswersWithoutFiles();
  const auto logs = e2e::exchange(server_->port(), e2e::closingRequest("/logs?n=3"));
  e2e::expectRouteAnswer("/logs?n=3", logs);
  if (logs) {
    EXPECT_EQ(logs->body, "second\nthird\nfourth\n");
  }

  // The held ones have had no byte yet, and still wait at the gate.
  for (const auto& connection : held) EXPECT_FALSE(hasBytes(*connection));
  EXPECT_EQ(faults_->control().heldNow.load(), 3u);

  openGate();
  expectStatusAnswers(held);
  EXPECT_EQ(server_->err(), "");
}

TEST_F(HeldFile, MoreHeldRequestsThanFileWorkSlotsStayWithinTheThreads) {
  // More requests for the held file than may be inside file work at once: the rest wait for
  // a slot without a thread.
  constexpr int kHeld = kMaxFileWork + 8;
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<Connection>(server_->port()));
    held.back()->send(e2e::closingRequest("/api/status"));
  }
  int peakThreads = 0;
  ASSERT_TRUE(waitUntilHeld(kMaxFileWork, peakThreads))
      << faults_->control().heldNow.load() << " held";
  expectAnswersWithoutFiles();
  // Give the server the chance to go past the bound before looking.
  for (int i = 0; i < 100; ++i) {
    peakThreads = std::max(peakThreads, e2e::threadCount(server_->pid()));
    std::this_thread::sleep_for(5ms);
  }
  RecordProperty("threads_peak", peakThreads);
  EXPECT_LE(peakThreads, e2e::kMaxServerThreads + e2e::runtimeThreads());
  EXPECT_EQ(faults_->control().heldPeak.load(), kMaxFileWork);
  for (const auto& connection : held) EXPECT_FALSE(hasBytes(*connection));

  openGate();
  expectStatusAnswers(held);
  EXPECT_EQ(faults_->control().heldPeak.load(), kMaxFileWork);
  EXPECT_EQ(server_->err(), "");
}

TEST_F(HeldFile, ClientsThatLeaveWhileWaitingForASlotGiveTheirSocketsBack) {
  std::vector<std::unique_ptr<Connection>> held;
  for (std::uint32_t i = 0; i < kMaxFileWork; ++i) {
    held.push_back(std::make_unique<Connection>(server_->port()));
    held.back()->send(e2e::closingRequest("/api/status"));
  }
  int peakThreads = 0;
  ASSERT_TRUE(waitUntilHeld(kMaxFileWork, peakThreads))
      << faults_->control().heldNow.load() << " held";
  const std::size_t descriptorsBefore = e2e::openDescriptors(server_->pid());

  // Requests that wait for a slot, whose clients then reset their connections.
  constexpr int kLeaving = 20;
  for (int i = 0; i < kLeaving; ++i) {
    Connection leaving(server_->port());
    leaving.send(e2e::closingRequest("/api/status"));
    const linger reset{1, 0};
    ::setsockopt(leaving.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  // One that only stops sending, and still wants its reply.
  Connection halfClosed(server_->port());
  halfClosed.send(e2e::request("/api/status"));
  halfClosed.shutdownWrite();

  // While every slot is still held, the server gives back the sockets of the clients that left
  // and keeps only the half-closed one.
  std::size_t descriptors = 0;
  waitUntil(
      [&] {
        descriptors = e2e::openDescriptors(server_->pid());
        return descriptors == descriptorsBefore + 1;
      },
      5s, 5ms);
  EXPECT_EQ(descriptors, descriptorsBefore + 1);
  EXPECT_EQ(faults_->control().heldNow.load(), kMaxFileWork);

  openGate();
  expectStatusAnswers(held);
  e2e::expectRouteAnswer("/api/status", halfClosed.read());
  EXPECT_EQ(server_->err(), "");
}

// A long reply reads its lines again as its client takes them, each batch inside file work: on a
// disk that takes its time over every read, it holds up only itself, and still comes whole.
TEST(SlowRereads, HoldUpNoRequestThatReadsNoFile) {
  if (const std::string why = e2e::whyNoFaultLibrary(); !why.empty()) GTEST_SKIP() << why;
  e2e::Package p;
  // 1,000 lines of 8 KiB: far more than the socket buffers of a client that reads slowly hold.
  std::string log;
  for (int i = 0; i < 1000; ++i) {
    char head[16];
    std::snprintf(head, sizeof head, "line %04d ", i);
    std::string line = head;
    line.resize(8191, '.');
    log += line + "\n";
  }
  p.dir.write("run.log", log);
  e2e::FaultLibrary faults(p.dir);
  e2e::Server server(p.args(), faults.environment());

  // Once the reply has begun, every read takes 200 ms; the reader's small receive buffer keeps
  // the reply from going out faster than it is read again.
  Connection reader(server.port(), 4096);
  reader.send(e2e::closingRequest("/logs?n=1000"));
  std::string difference = "not read";
  std::thread reading([&] {
    difference = e2e::readChunkedReply(reader, log, 4096, [&] {
                   faults.control().slowFileReadMicros.store(200000);
                 }).difference;
  });
  ASSERT_TRUE(waitUntil([&] { return faults.control().slowedFileReads.load() >= 1; }, 30s));

  // Meanwhile the replies that read no file come at once, whichever thread is held reading.
  const std::uint32_t slowedBefore = faults.control().slowedFileReads.load();
  auto slowest = 0ms;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(20ms);
    const auto start = std::chrono::steady_clock::now();
    const auto notFound = e2e::exchange(server.port(), e2e::closingRequest("/x"));
    const auto options = e2e::exchange(server.port(), e2e::closingRequest("*", "OPTIONS"));
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start));
    ASSERT_TRUE(notFound && options);
    EXPECT_EQ(notFound->status, 404);
    EXPECT_EQ(options->status, 200);
  }
  const std::uint32_t slowed = faults.control().slowedFileReads.load();
  EXPECT_GT(slowed, slowedBefore) << "the reply read nothing again meanwhile";
  faults.control().slowFileReadMicros.store(0);
  reading.join();
  RecordProperty("slowest_pair_ms", static_cast<int>(slowest.count()));
  EXPECT_EQ(difference, "");
  EXPECT_LT(slowest, 100ms);
  EXPECT_EQ(server.err(), "");
}

}  // namespace
