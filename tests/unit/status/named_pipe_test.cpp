#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "common/file_read.hpp"
#include "status/process.hpp"
#include "status/settings.hpp"
#include "status/tail.hpp"
#include "support/temp_dir.hpp"

namespace cfs {
namespace {

using namespace std::chrono_literals;

/// A named pipe in place of a package file, idle, or held open by a writer that writes
/// nothing.
class NamedPipe : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    path_ = dir_.file("pipe");
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    // O_RDWR opens a pipe at once and makes this test its writer.
    if (GetParam()) writer_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  }
  void TearDown() override {
    if (writer_ >= 0) ::close(writer_);
  }

  /// Runs `read` and tells whether it came back; a reader stuck in the pipe is let go by a
  /// writer that opens and closes it, so that the test ends either way.
  bool returnsPromptly(const std::function<void()>& read) {
    std::future<void> done = std::async(std::launch::async, read);
    if (done.wait_for(5s) == std::future_status::ready) return true;
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
    const int unblock = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (unblock >= 0) ::close(unblock);
    done.wait();
    return false;
  }

  testing::TempDir dir_;
  std::string path_;
  int writer_ = -1;
};

TEST_P(NamedPipe, ReadsAsEmptyWithoutWaitingForAWriter) {
  Settings settings{{"stale", "x"}};
  LineList lines{"stale"};
  std::string pid = "stale";
  EXPECT_TRUE(returnsPromptly([&] { settings = readEnv(path_); }));
  EXPECT_TRUE(settings.empty());
  EXPECT_TRUE(returnsPromptly([&] { lines = tailRedacted(path_, 5); }));
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(returnsPromptly([&] { pid = readPid(path_); }));
  EXPECT_EQ(pid, "");
}

INSTANTIATE_TEST_SUITE_P(IdleOrHeldOpen, NamedPipe, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HeldOpen" : "Idle"; });

}  // namespace
}  // namespace cfs
