#include "server/log_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cfs::server {
namespace {

using namespace std::chrono_literals;

/// A pipe the writer writes to, read by the test alone. stick() fills its buffer, so that the
/// writer's next write waits until unstick() reads the filler back.
class TestPipe {
 public:
  TestPipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
  }
  ~TestPipe() {
    closeWriteEnd();
    ::close(readEnd_);
  }
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;

  int writeEnd() const { return writeEnd_; }

  void stick() {
    ::fcntl(writeEnd_, F_SETPIPE_SZ, 4096);
    ::fcntl(writeEnd_, F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '#');
    for (ssize_t n; (n = ::write(writeEnd_, filler.data(), filler.size())) > 0;) {
      filled_ += static_cast<std::size_t>(n);
    }
    ::fcntl(writeEnd_, F_SETFL, 0);
  }

  void unstick() {
    std::string filler(filled_, '\0');
    ASSERT_EQ(::read(readEnd_, filler.data(), filler.size()), static_cast<ssize_t>(filled_));
    EXPECT_EQ(filler, std::string(filled_, '#'));
    filled_ = 0;
  }

  /// Everything written after the filler, once no writer is left.
  std::string readToEnd() {
    closeWriteEnd();
    std::string out;
    std::array<char, 4096> chunk;
    for (ssize_t n; (n = ::read(readEnd_, chunk.data(), chunk.size())) > 0;) {
      out.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  void closeWriteEnd() {
    if (writeEnd_ >= 0) ::close(writeEnd_);
    writeEnd_ = -1;
  }

  int readEnd_ = -1;
  int writeEnd_ = -1;
  std::size_t filled_ = 0;
};

TEST(LogWriter, WritesEachLineWholeAcrossTheEndOfItsStorage) {
  // Lines of several sizes through 40 bytes of storage: their lengths and their bytes wrap
  // around its end at every offset.
  TestPipe pipe;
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
  pipe.stick();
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
    pipe.unstick();
    EXPECT_TRUE(writer.flush(10s));
    EXPECT_FALSE(writer.push({std::string(61, 'x')}));
    EXPECT_TRUE(writer.push({std::string(59, 'y'), "\n"}));
    want += std::string(59, 'y') + "\n";
  }
  EXPECT_EQ(pipe.readToEnd(), want);
}

TEST(LogWriter, FlushThatRunsOutOfPatienceLeavesAtMostTheLineBeingWritten) {
  TestPipe pipe;
  pipe.stick();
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
    pipe.unstick();
  }
  out = pipe.readToEnd();
  // The writer may or may not have taken the first line before the flush gave up.
  EXPECT_TRUE(out.empty() || out == "first\n") << out;
}

}  // namespace
}  // namespace cfs::server
