// Package files that change, vanish or cannot be read while requests read them: every route
// still answers completely, and what cannot be read counts as empty.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "package.hpp"
#include "process_view.hpp"
#include "route_answer.hpp"
#include "support/fake_connector.hpp"

namespace {

using cfs::testing::FakeConnector;
using e2e::Connection;
using e2e::expectRouteAnswer;
using e2e::getBody;
using e2e::Package;
using e2e::request;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

/// Writes `content` to `path` in one write, replacing what was there.
void rewrite(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // A short or failed write leaves one more state of the file for the readers.
  [[maybe_unused]] const ssize_t written = ::write(fd, content.data(), content.size());
  ::close(fd);
}

TEST(HostileFiles, RunLogTruncatedRotatedAndReplacedWhileRead) {
  Package p;
  p.dir.write("pkg/app/.env", "CF_TUNNEL_TOKEN=t\n");
  e2e::Server server(p.args());
  std::string big;
  for (int i = 0; i < 4000; ++i)
    big += "Registered tunnel connection " + std::to_string(i) + "\r\n";

  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread writer([&] {
    const std::string rotated = p.log + ".1", staged = p.log + ".new";
    for (int round = 0; round < 100000 && !stop; round = ++rounds) {
      switch (round % 7) {
        case 0:  // truncated and written again
          rewrite(p.log, big);
          break;
        case 1: {  // grown at its end
          std::ofstream(p.log, std::ios::app) << "appended " << round << "\n";
          break;
        }
        case 2:  // truncated in place
          ::truncate(p.log.c_str(), static_cast<off_t>(big.size() / 3));
          break;
        case 3:  // rotated away, a new one started
          ::rename(p.log.c_str(), rotated.c_str());
          rewrite(p.log, "fresh after rotation\n");
          break;
        case 4:  // replaced at once by another file
          rewrite(staged, big.substr(0, big.size() / 2));
          ::rename(staged.c_str(), p.log.c_str());
          break;
        case 5:  // gone, a directory in its place
          ::unlink(p.log.c_str());
          ::mkdir(p.log.c_str(), 0755);
          break;
        case 6:  // a file again
          ::rmdir(p.log.c_str());
          rewrite(p.log, big);
          break;
      }
    }
  });

  const std::string targets[] = {"/api/status", "/", "/logs?n=1000", "/logs?n=3", "/logs"};
  Connection kept(server.port());
  // At least 150 requests, and on until the writer has gone through its steps a hundred
  // times over, within a bound.
  for (int i = 0; i < 3000 && (i < 150 || rounds < 700); ++i) {
    const std::string& target = targets[i % 5];
    // Half on one kept connection, half on fresh ones.
    if (i % 2 == 0) {
      kept.send(request(target));
      expectRouteAnswer(target, kept.read());
    } else {
      expectRouteAnswer(target, e2e::exchange(server.port(), e2e::closingRequest(target)));
    }
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(server.alive());
  EXPECT_EQ(server.err(), "");
}

TEST(HostileFiles, PidFileNamingAProcessThatExits) {
  Package p;
  p.dir.write("pkg/app/.env", "CF_TUNNEL_TOKEN=t\n");
  e2e::Server server(p.args());
  FakeConnector connector(p.bin);
  ASSERT_GT(connector.pid(), 0);
  const std::string pid = connector.pidText();
  p.dir.write("pkg/app/cache/cloudflared.pid", pid + "\n");
  const std::string member = "\"pid\":\"" + pid + "\"";

  std::string body = getBody(server.port(), "/api/status");
  EXPECT_NE(body.find("\"running\":true," + member), std::string::npos) << body;

  // Killed but not yet reaped: its entry is still there, with an empty command line.
  connector.kill();
  body = getBody(server.port(), "/api/status");
  EXPECT_NE(body.find("\"running\":false," + member), std::string::npos) << body;

  connector.reap();
  body = getBody(server.port(), "/api/status");
  EXPECT_NE(body.find("\"running\":false," + member), std::string::npos) << body;
  EXPECT_NE(body.find("已配置但未运行"), std::string::npos);
  getBody(server.port(), "/");
  EXPECT_EQ(server.err(), "");
}

/// Ways to put an unreadable file at a path, for a test that runs as root, whom permission
/// bits do not stop: each either fails to open or fails to read.
struct Unreadable {
  std::string name;
  void (*make)(const std::string& path);
};

const Unreadable kUnreadable[] = {
    {"a directory", [](const std::string& path) { fs::create_directories(path); }},
    // Open succeeds; reading fails with an input/output error at offset 0.
    {"a link to the reader's own memory",
     [](const std::string& path) { fs::create_symlink("/proc/self/mem", path); }},
    {"a link to nowhere",
     [](const std::string& path) { fs::create_symlink(path + ".missing", path); }},
    {"a link to itself", [](const std::string& path) { fs::create_symlink(path, path); }},
    {"a link through a file",
     [](const std::string& path) {
       std::ofstream(path + ".file") << "KEY=v\n";
       fs::create_symlink(path + ".file/x", path);
     }},
    // A named pipe that no one writes to: opening it must not wait for a writer.
    {"a pipe without a writer",
     [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
};

TEST(HostileFiles, UnreadableSettingsPidFileAndRunLogCountAsEmpty) {
  for (const Unreadable& kind : kUnreadable) {
    SCOPED_TRACE(kind.name);
    Package p;
    for (const std::string* path : {&p.env, &p.secrets, &p.pid, &p.log}) {
      fs::create_directories(fs::path(*path).parent_path());
      kind.make(*path);
    }
    e2e::Server server(p.args());
    for (int round = 0; round < 3; ++round) {
      const std::string body = getBody(server.port(), "/api/status");
      EXPECT_NE(body.find(R"("configured":false,"running":false,"pid":"","detail":"未配置")"),
                std::string::npos)
          << body;
      EXPECT_TRUE(body.ends_with(R"("last_log":[]})"
                                 "\n"))
          << body;
      EXPECT_EQ(getBody(server.port(), "/logs?n=5"), "");
      getBody(server.port(), "/");
    }
    EXPECT_TRUE(server.alive());
    EXPECT_EQ(server.err(), "");
  }
}

/// The environment that keeps a server which reads without bound from growing far: the
/// sanitizers' runtime stops it at a resident size (their own mappings are too large for an
/// address-space limit); a plain build gets the limit once started (see below).
std::vector<std::string> boundedMemoryEnv() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#if defined(__SANITIZE_ADDRESS__)
  const std::string name = "ASAN_OPTIONS";
#else
  const std::string name = "TSAN_OPTIONS";
#endif
  const char* options = std::getenv(name.c_str());
  return {name + "=" + (options != nullptr ? options : "") + ":hard_rss_limit_mb=1024"};
#else
  return {};
#endif
}

TEST(HostileFiles, FilesThatNeverEndAreReadWithinBounds) {
  Package p;
  e2e::Server server(p.args(), boundedMemoryEnv());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(CFS_EMULATOR)
  // Should the reads grow without bound, the allocation fails at 1 GiB instead of the machine
  // running out of memory.
  const rlimit addressSpace{1024 * kMiB, 1024 * kMiB};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &addressSpace, nullptr), 0);
#endif
  const std::string targets[] = {"/", "/api/status", "/logs", "/logs?n=1000"};
  // Idle: the server after answering every route once from a package without files.
  for (const std::string& target : targets) getBody(server.port(), target);
  const std::size_t idle = e2e::residentBytes(server.pid());
  ASSERT_TRUE(e2e::resetPeakResident(server.pid()));

  // A character device without end in place of every file the server reads.
  for (const std::string* path : {&p.env, &p.secrets, &p.pid, &p.log}) {
    fs::create_directories(fs::path(*path).parent_path());
    fs::create_symlink("/dev/zero", *path);
  }
  for (int round = 0; round < 2; ++round) {
    for (const std::string& target : targets) {
      expectRouteAnswer(target, e2e::exchange(server.port(), e2e::closingRequest(target)));
    }
  }
  const std::string body = getBody(server.port(), "/api/status");
  // The pid is the first 4 KiB of zeros, each written as an escape.
  EXPECT_NE(body.find(R"("configured":false,"running":false,"pid":"\u0000)"), std::string::npos)
      << body.substr(0, 200);
  const std::size_t peak = e2e::peakResidentBytes(server.pid());
  RecordProperty("idle_kib", static_cast<int>(idle / 1024));
  RecordProperty("peak_kib", static_cast<int>(peak / 1024));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(CFS_EMULATOR)
  // A sanitizer's redzones, quarantine and shadow memory make the figure meaningless, and so
  // does an emulator, whose resident memory is its own.
  static_cast<void>(idle);
#else
  EXPECT_LE(peak, idle + 4 * kMiB) << "idle KiB " << idle / 1024 << ", peak KiB " << peak / 1024;
#endif
  EXPECT_TRUE(server.alive());
  EXPECT_EQ(server.err(), "");
}

}  // namespace
