/*
 * Points standard error at a pipe, logs and flushes three messages, restores standard error, and
 * matches all that came through the pipe against one pattern.
 */
#include "server/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <regex>
#include <string>

namespace cfs::server {
namespace {

using namespace std::chrono_literals;

TEST(LogLine, StampsEachLineAndEndsItWithOneLineFeed) {
  // Standard error is a pipe while the lines are logged and flushed.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const int savedError = ::dup(STDERR_FILENO);
  ASSERT_GE(savedError, 0);
  ASSERT_EQ(::dup2(ends[1], STDERR_FILENO), STDERR_FILENO);
  logLine("http: Accept error: accept tcp :80: accept: too many open files; retrying in 5ms");
  // A trace already ends its line.
  logLine("http: panic serving 127.0.0.1:5000: boom\ntrace\n");
  logLine("");
  const bool flushed = flushLogLines(10s);
  ::dup2(savedError, STDERR_FILENO);
  ::close(savedError);
  ::close(ends[1]);
  // Checked only after standard error is back in place, since a failed ASSERT returns from the
  // test at once and would leave it on the pipe.
  ASSERT_TRUE(flushed);

  std::string out;
  std::array<char, 4096> chunk;
  // The read reports the end only once no write end is open, so both the copy on standard error
  // and ends[1] had to go first.
  for (ssize_t n; (n = ::read(ends[0], chunk.data(), chunk.size())) > 0;) {
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  // The whole output has to match, so a second line feed after the trace would fail. The stamp
  // ends in a space, and the empty message is a stamp and a line feed.
  const std::regex want(stamp +
                        "http: Accept error: accept tcp :80: accept: too many open files; "
                        "retrying in 5ms\n" +
                        stamp + "http: panic serving 127\\.0\\.0\\.1:5000: boom\ntrace\n" + stamp +
                        "\n");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

}  // namespace
}  // namespace cfs::server
