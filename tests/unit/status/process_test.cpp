/*
 * Covers the path from a pid file to the question whether that process runs a given executable.
 * The reading tests write small files and check trimming, the size bound and unreadable paths. The
 * pidRunning tests start a child with a chosen command line, or use the test's own process, and
 * search for a path in it. An empty path matches any existing entry, which lets the tests tell a
 * missing entry from a command line that does not match.
 */
#include "status/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "support/fake_connector.hpp"
#include "support/temp_dir.hpp"

namespace cfs {
namespace {

using namespace std::string_view_literals;
using testing::FakeConnector;
using testing::kFakeConnectorPath;

TEST(ReadPid, TrimsWhiteSpaceAroundThePid) {
  struct Case {
    std::string_view name, bytes, want;
  };
  // The pid literal after the no-break space is a separate string because the hex escape would
  // otherwise take in the digits "1234". The sv suffix keeps the NUL, where a plain literal would
  // end at it.
  constexpr Case cases[] = {
      {"line feed", "1234\n", "1234"},
      {"blanks, CR LF", "  1234\r\n", "1234"},
      {"tabs", "\t1234\t\t", "1234"},
      {"no-break space",
       "\xC2\xA0"
       "1234\xE3\x80\x80",
       "1234"},
      {"inner blank stays", " 12 34 \n", "12 34"},
      {"not digits taken as they are", "self\n", "self"},
      {"empty", "", ""},
      {"only white space", " \r\n\t", ""},
      {"NUL is no white space", "12\0"sv, "12\0"sv},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readPid(dir.write("cloudflared.pid", c.bytes)), c.want);
  }
}

TEST(ReadPid, GivesEmptyTextForWhatCannotBeRead) {
  testing::TempDir dir;
  EXPECT_EQ(readPid(dir.file("missing.pid")), "");
  EXPECT_EQ(readPid(dir.makeDir("folder")), "");
}

TEST(ReadPidFile, ReadsAtMostTheBoundAndTellsWhetherTheTextRunsOn) {
  // Four digits and kMostPidFileBytes - 4 blanks fill the bound exactly.
  std::string padded = "1234";
  padded.append(kMostPidFileBytes - 4, ' ');
  const std::string full(kMostPidFileBytes, '7');
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string want;
    bool runsOn;
  };
  // runsOn is about the text, not the file: in padded + "5" the text ended at "1234" long before
  // the bound, so the extra byte does not continue it. In full + "8" the text touches the bound
  // and the next byte does.
  const Case cases[] = {
      {"white space up to the bound", padded, "1234", false},
      {"one byte past it, after white space", padded + "5", "1234", false},
      {"text up to the bound", full, full, false},
      {"text one byte past it", full + "8", full, true},
      {"text far past it", full + std::string(100000, '8'), full, true},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PidFile pid = readPidFile(dir.write("cloudflared.pid", c.bytes));
    EXPECT_EQ(pid.text, c.want);
    EXPECT_EQ(pid.runsOn, c.runsOn);
  }
  // NUL is not trimmed, so the zeros count as text that fills the bound and runs on.
  const PidFile zeros = readPidFile("/dev/zero");
  EXPECT_EQ(zeros.text, std::string(kMostPidFileBytes, '\0'));
  EXPECT_TRUE(zeros.runsOn);
}

TEST(PidRunning, FindsTheExecutablePathInALiveCommandLine) {
  FakeConnector connector;
  // Without a child the cases below would say nothing about matching, so the test stops here.
  ASSERT_GT(connector.pid(), 0);
  struct Case {
    std::string_view name, binPath;
    bool want;
  };
  // The path is searched as plain text in the command line, with the NULs between arguments turned
  // into blanks; that is why a part of the path and "cloudflared 60" both match.
  constexpr Case cases[] = {
      {"absolute path", kFakeConnectorPath, true},
      {"relative path inside the absolute one", "app/bin/cloudflared", true},
      {"across the blank between arguments", "cloudflared 60", true},
      {"empty path", "", true},
      {"longer path", "/opt/pkg/app/bin/cloudflared2", false},
      {"other case", "/opt/pkg/app/bin/Cloudflared", false},
      {"other package", "/opt/other/app/bin/cloudflared", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pidRunning(connector.pidText(), c.binPath), c.want);
  }
}

TEST(PidRunning, BareNameDoesNotMatchTheFullPath) {
  FakeConnector connector("cloudflared");
  ASSERT_GT(connector.pid(), 0);
  // The search goes one way: the command line must contain the path, not the path the command
  // line.
  EXPECT_FALSE(pidRunning(connector.pidText(), kFakeConnectorPath));
  EXPECT_TRUE(pidRunning(connector.pidText(), "cloudflared"));
}

TEST(PidRunning, EndedProcessIsNotRunning) {
  FakeConnector connector;
  ASSERT_GT(connector.pid(), 0);
  const std::string pid = connector.pidText();
  connector.kill();
  // An uncollected process keeps its entry but has an empty command line.
  EXPECT_FALSE(pidRunning(pid, kFakeConnectorPath));
  // The empty path is found even in an empty command line, so true here shows that the entry still
  // exists until the child is reaped.
  EXPECT_TRUE(pidRunning(pid, ""));
  connector.reap();
  EXPECT_FALSE(pidRunning(pid, ""));
}

TEST(PidRunning, SelfSearchesTheServersOwnCommandLine) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string commandLine((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  // Arguments in this file are separated by NULs, so the text before the first one is the
  // program's own name.
  const std::string program = commandLine.substr(0, commandLine.find('\0'));
  ASSERT_FALSE(program.empty());
  EXPECT_TRUE(pidRunning("self", program));
  EXPECT_FALSE(pidRunning("self", kFakeConnectorPath));
}

TEST(PidRunning, RefusesPidsThatAreNoProcessEntry) {
  // With an empty path any existing entry would count, so only the refusal can give false.
  constexpr std::string_view refused[] = {
      "", ".", "..", "1/../self", "/self", "self/", "12 34", "+1", "-1", "1\0"sv, "no-such-pid",
  };
  // "." or "1/../self" would lead to something that exists if joined to a path under /proc, so the
  // pid has to be checked before it is used there.
  for (const std::string_view pid : refused) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(pidRunning(pid, ""));
  }
}

}  // namespace
}  // namespace cfs
