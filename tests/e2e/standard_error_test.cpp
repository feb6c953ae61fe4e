// Standard error as supervisors and start scripts leave it: a pipe whose reader has gone (a
// `| logger` that died), or one that is full and never read. Neither ends serving, and neither
// holds up the exit after a fatal error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "descriptor_exhaustion.hpp"
#include "harness.hpp"
#include "process_view.hpp"
#include "support/test_pipe.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Connection;

/// How process `pid` ended, once it has, within `patience`; it stays a child to be reaped by
/// the Server that started it. nullopt while it runs.
std::optional<siginfo_t> endOf(pid_t pid, std::chrono::milliseconds patience) {
  siginfo_t info{};
  const bool ended = cfs::testing::waitUntil(
      [&] {
        info.si_pid = 0;
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
      },
      patience);
  if (!ended) return std::nullopt;
  return info;
}

TEST(StandardError, AReaderThatHasGoneCostsTheLinesAndNothingElse) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  e2e::Server server({}, {}, "", "127.0.0.1", std::nullopt, ends[1]);
  ::close(ends[1]);
  // Answered clients that stay busy fill the descriptor table: from then on every accept fails
  // and is logged.
  std::vector<std::unique_ptr<Connection>> clients;
  e2e::exhaustDescriptors(
      server, [](Connection& client) { e2e::expectNotFoundThenHold(client); }, clients);
  ASSERT_FALSE(HasFatalFailure());

  // A client the server cannot accept: the failures are logged, and each line meets the pipe
  // without a reader. Sockets are written with send, which the count leaves out.
  const std::size_t writesBefore = e2e::writeCalls(server.pid());
  auto fresh = std::make_unique<Connection>(server.port());
  cfs::testing::waitUntil(
      [&] { return !server.alive() || e2e::writeCalls(server.pid()) >= writesBefore + 3; }, 10s);
  ASSERT_TRUE(server.alive()) << "the server ended on a write to standard error";
  EXPECT_GE(e2e::writeCalls(server.pid()), writesBefore + 3);

  // Room for the fresh client, which is then served; and so is one that stayed.
  clients.front() = std::move(fresh);
  e2e::expectNotFoundThenHold(*clients.front());
  e2e::expectHeldAnswered(*clients.back());
  ASSERT_TRUE(server.alive());

  // A termination signal still ends the process at once.
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  const std::optional<siginfo_t> end = endOf(server.pid(), 5s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->si_code, CLD_KILLED);
  EXPECT_EQ(end->si_status, SIGTERM);
}

/// A copy of descriptor `fd` of process `pid`, or -1 where the system does not give one.
int descriptorOf(pid_t pid, int fd) {
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return -1;
  const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, fd, 0));
  ::close(process);
  return copy;
}

TEST(StandardError, AFatalErrorEndsTheProcessPromptlyWhileStandardErrorTakesNothing) {
  cfs::testing::TestPipe pipe;
  ASSERT_TRUE(pipe.ok());
  ASSERT_TRUE(pipe.stick());
  e2e::Server server({}, {}, "", "127.0.0.1", std::nullopt, pipe.writeEnd());
  pipe.closeWriteEnd();

  // The listener is the only socket once the start-up probe's connection is gone.
  e2e::Descriptors open;
  cfs::testing::waitUntil(
      [&] {
        open = e2e::descriptorsOf(server.pid());
        return open.sockets == 1;
      },
      2s);
  ASSERT_EQ(open.sockets, 1);
  int listener = -1;
  for (const int fd : open.numbers) {
    const int copy = descriptorOf(server.pid(), fd);
    int type = 0;
    socklen_t size = sizeof type;
    if (copy >= 0 && ::getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &type, &size) == 0 && type) {
      listener = copy;
      break;
    }
    if (copy >= 0) ::close(copy);
  }
  if (listener < 0) GTEST_SKIP() << "no copy of the server's listener: pidfd_getfd refused";

  // A line waits for standard error: an accept that fails for want of a descriptor, logged by a
  // writer thread that then waits for the full pipe.
  const int threadsBefore = e2e::threadCount(server.pid());
  const auto highest =
      static_cast<rlim_t>(*std::max_element(open.numbers.begin(), open.numbers.end()));
  rlimit before{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  const rlimit limit{highest + 1, before.rlim_max};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  const Connection refused(server.port());
  ASSERT_TRUE(
      cfs::testing::waitUntil([&] { return e2e::threadCount(server.pid()) > threadsBefore; }, 5s));
  // Accepting checks for a free descriptor first, so the broken listener must find one.
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &before, nullptr), 0);

  // The listener breaks: accepting fails for good, and serving stops with an error.
  const auto broken = Clock::now();
  ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
  ::close(listener);
  const std::optional<siginfo_t> end = endOf(server.pid(), 10s);
  const auto took = Clock::now() - broken;
  ASSERT_TRUE(end.has_value()) << "the server did not end";
  EXPECT_EQ(end->si_code, CLD_EXITED);
  EXPECT_EQ(end->si_status, 1);
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
}

}  // namespace
