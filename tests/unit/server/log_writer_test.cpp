#include "server/log_writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_pipe.hpp"

namespace cfs::server {
namespace {

using namespace std::chrono_literals;

using cfs::testing::TestPipe;

TEST(LogWriter, WritesEachLineWholeAcrossTheEndOfItsStorage) {
  // Lines of several sizes through 40 bytes of storage: their lengths and their bytes wrap
  // around its end at every offset.
  TestPipe pipe;
  ASSERT_TRUE(pipe.ok());
  std::array<char, 40> storage;
  std::string want;
  {
    LogWriter writer(pipe.writeEnd(), storage);
    for (int round = 0; round < 40; ++round) {
      const std::string line = std::string(1 + round % 7, static_cast<char>('a' + round % 26)) +
                               std::string(round % 3, '\n') + "\n";
      ASSERT_TRUE(writer.push({line.substr(0, 1), line.substr(1)})) << round;
      ASSERT_TRUE(writer.flush(10s));
      want += line;
    }
  }
  EXPECT_EQ(pipe.readToEnd(), want);
}

TEST(LogWriter, KeepsEachThreadsLinesInOrderWhileTheSinkKeepsUp) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  TestPipe pipe;
  ASSERT_TRUE(pipe.ok());
  std::vector<char> storage(1024);
  {
    LogWriter writer(pipe.writeEnd(), storage);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i) {
          const std::string number = std::to_string(i);
          // The sink takes lines as fast as they come, yet the storage can be full for a
          // moment: the line is then offered again, as it was not queued.
          while (!writer.push({"thread ", std::to_string(t), " line ", number, "\n"})) {
            std::this_thread::yield();
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(writer.flush(10s));
  }
  const std::string out = pipe.readToEnd();
  std::array<int, kThreads> next{};
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(next[t]));
    next[t] = i + 1;
  }
  EXPECT_EQ(start, out.size());
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
}

TEST(LogWriter, DropsWholeLinesThatDoNotFitWhileTheSinkTakesNothing) {
  // 64 bytes of storage; each line below takes four bytes of length besides its own.
  TestPipe pipe;
  ASSERT_TRUE(pipe.ok());
  ASSERT_TRUE(pipe.stick());
  std::array<char, 64> storage;
  struct Case {
    std::string_view line;
    bool queued;
  };
  const Case kCases[] = {
      // The first line stays queued while the writer waits to write it.
      {"first 10 \n", true},  {"second 10\n", true}, {"third 10 \n", true},
      {"fourth 10\n", true},                                           // 56 bytes queued
      {"fifth 10 \n", false}, {"sixth\n", false},    {"7th\n", true},  // exactly full
      {"\n", false},
  };
  std::string want;
  {
    LogWriter writer(pipe.writeEnd(), storage);
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.line);
      EXPECT_EQ(writer.push({c.line}), c.queued);
      if (c.queued) want += c.line;
    }
    // Longer than the whole storage: never queued, even once the sink takes lines again.
    EXPECT_TRUE(pipe.unstick());
    EXPECT_TRUE(writer.flush(10s));
    EXPECT_FALSE(writer.push({std::string(61, 'x')}));
    EXPECT_TRUE(writer.push({std::string(59, 'y'), "\n"}));
    want += std::string(59, 'y') + "\n";
  }
  EXPECT_EQ(pipe.readToEnd(), want);
}

TEST(LogWriter, FlushThatRunsOutOfPatienceLeavesAtMostTheLineBeingWritten) {
  TestPipe pipe;
  ASSERT_TRUE(pipe.ok());
  ASSERT_TRUE(pipe.stick());
  std::array<char, 256> storage;
  std::string out;
  {
    LogWriter writer(pipe.writeEnd(), storage);
    EXPECT_TRUE(writer.push({"first\n"}));
    EXPECT_TRUE(writer.push({"second\n"}));
    EXPECT_FALSE(writer.flush(20ms));
    // What the flushing caller writes now comes before every line still queued, and lines
    // logged afterwards are dropped.
    EXPECT_FALSE(writer.push({"third\n"}));
    EXPECT_TRUE(pipe.unstick());
  }
  out = pipe.readToEnd();
  // The writer may or may not have taken the first line before the flush gave up.
  EXPECT_TRUE(out.empty() || out == "first\n") << out;
}

}  // namespace
}  // namespace cfs::server
