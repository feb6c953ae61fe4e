/*
 * Checks writes to a pipe whose reader is gone, is stuck or drains it slowly, with and without a
 * deadline. A lost reader must give false without leaving a SIGPIPE behind, and a full pipe must
 * give up once the deadline passes. A large write in several parts must arrive whole and in order.
 */
#include "common/sink_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/test_pipe.hpp"

namespace cfs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SinkWrite, DropsTheBytesOfAPipeWithoutAReaderAndLeavesTheThreadAsItWas) {
  // A default SinkDeadline holds no time, so the first pass runs without a deadline.
  for (const SinkDeadline deadline : {SinkDeadline(), SinkDeadline(Clock::now() + 10s)}) {
    SCOPED_TRACE(deadline ? "with a deadline" : "without a deadline");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    std::string line = "a line nobody reads\n";
    iovec whole{line.data(), line.size()};
    // Were the SIGPIPE of the write delivered, it would end the test program here.
    EXPECT_FALSE(writeToSink(ends[1], std::span(&whole, 1), deadline));
    ::close(ends[1]);
    // Both sets matter: a SIGPIPE left blocked would change the thread's later writes, and one
    // left pending would strike as soon as it was unblocked.
    sigset_t mask, pending;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_FALSE(::sigismember(&mask, SIGPIPE));
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_FALSE(::sigismember(&pending, SIGPIPE));
  }
}

TEST(SinkWrite, GivesUpAtTheDeadlineOnAPipeThatTakesNothing) {
  testing::TestPipe pipe;
  ASSERT_TRUE(pipe.ok());
  ASSERT_TRUE(pipe.stick());
  std::string line = "a line for a full pipe\n";
  iovec whole{line.data(), line.size()};
  const auto start = Clock::now();
  EXPECT_FALSE(writeToSink(pipe.writeEnd(), std::span(&whole, 1), start + 100ms));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 100ms);
  // The upper limit is loose so that a busy machine does not fail the test; it only tells giving
  // up from hanging.
  EXPECT_LT(took, 5s);
}

TEST(SinkWrite, WritesEveryPieceInOrderThroughAPipeOfOnePage) {
  // Far more than the pipe holds: with a deadline the bytes go out PIPE_BUF at a time, cut
  // across the parts, while a reader takes them.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  // 70000 is 17 times 4096 plus 368, so the piece that follows the seventeenth full one spans the
  // end of the first part, the single b and the start of the third.
  std::string parts[] = {std::string(70000, 'a'), std::string(1, 'b'), std::string(30001, 'c')};
  std::string got;
  std::thread reader([&] {
    char chunk[8192];
    // The loop sees the end of the pipe only when the writing end is closed, which is why that
    // close comes before the join.
    for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) {
      got.append(chunk, static_cast<std::size_t>(n));
    }
  });
  for (const SinkDeadline deadline : {SinkDeadline(Clock::now() + 30s), SinkDeadline()}) {
    iovec pieces[] = {{parts[0].data(), parts[0].size()},
                      {parts[1].data(), parts[1].size()},
                      {parts[2].data(), parts[2].size()}};
    // A fatal assertion would return here with the reader still joinable, and destroying such a
    // thread ends the program.
    EXPECT_TRUE(writeToSink(ends[1], pieces, deadline));
  }
  ::close(ends[1]);
  // The reader appends to got without a lock, so the string may be read only after the join.
  reader.join();
  ::close(ends[0]);
  const std::string once = parts[0] + parts[1] + parts[2];
  EXPECT_EQ(got, once + once);
}

}  // namespace
}  // namespace cfs
