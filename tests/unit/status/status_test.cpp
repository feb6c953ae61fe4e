#include "status/status.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/fake_connector.hpp"
#include "support/temp_dir.hpp"

namespace cfs {
namespace {

using testing::FakeConnector;
using testing::kFakeConnectorPath;

constexpr std::string_view kRunning = "Cloudflare Tunnel 运行中";
constexpr std::string_view kConfiguredOnly = "已配置但未运行";
constexpr std::string_view kUnconfigured = "未配置";

// A package at <tmp>/pkg with its shared config folder at <tmp>/config.
class StatusOfApp : public ::testing::Test {
 protected:
  // Only names the paths and creates nothing, so a test that writes no files sees an app that is
  // not installed.
  StatusOfApp() {
    app_.pkgDir = dir_.file("pkg");
    app_.runLog = dir_.file("run.log");
    app_.binPath = kFakeConnectorPath;
    app_.pidPath = dir_.file("pkg/app/cache/cloudflared.pid");
  }
  void writePackageSettings(std::string_view bytes) { dir_.write("pkg/app/.env", bytes); }
  void writeSharedSecrets(std::string_view bytes) { dir_.write("config/secrets.env", bytes); }

  testing::TempDir dir_;
  App app_;
};

TEST_F(StatusOfApp, NothingInstalledGivesTheDefaults) {
  const Status s = status(app_);
  EXPECT_FALSE(s.Configured);
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.PID, "");
  EXPECT_EQ(s.Detail, kUnconfigured);
  EXPECT_FALSE(s.Registered);
  EXPECT_EQ(s.Metrics, "127.0.0.1:20002");
  EXPECT_TRUE(s.LastLog.empty());
  EXPECT_EQ(s.Version, "");
  EXPECT_EQ(s.CloudflaredVersion, "");
  // 19 is the length of a time such as "2024-06-01 12:34:56".
  EXPECT_EQ(s.Now.size(), 19u);
}

// Who the pid file names: nobody (no file), the connector, or a program of another path.
enum class PidOf { Nobody, Connector, OtherProgram };

// One row of the table below: the contents of both settings files and the owner of the pid, then
// the fields expected from status().
struct SettingsCase {
  std::string_view name, package, secrets;
  PidOf pid;
  bool configured, running;
  std::string_view detail, metrics;
};

constexpr std::string_view kDefaultMetrics = "127.0.0.1:20002";
// The address and port are set as well, so an empty Metrics shows that the switch overrides them.
// The same text in the secrets file must change none of the three.
constexpr std::string_view kAllOff =
    "CLOUDFLARED_METRICS_ENABLE=0\nCLOUDFLARED_METRICS_ADDR=h\nCLOUDFLARED_METRICS_PORT=1\n";

constexpr SettingsCase kSettingsCases[] = {
    // A token in either file configures the connector.
    {"no token", "", "", PidOf::Nobody, false, false, kUnconfigured, kDefaultMetrics},
    {"package CF_TUNNEL_TOKEN", "CF_TUNNEL_TOKEN=abc\n", "", PidOf::Nobody, true, false,
     kConfiguredOnly, kDefaultMetrics},
    {"package CLOUDFLARED_TOKEN", "CLOUDFLARED_TOKEN=abc\n", "", PidOf::Nobody, true, false,
     kConfiguredOnly, kDefaultMetrics},
    {"secrets CF_TUNNEL_TOKEN", "", "CF_TUNNEL_TOKEN=abc\n", PidOf::Nobody, true, false,
     kConfiguredOnly, kDefaultMetrics},
    {"secrets CLOUDFLARED_TOKEN is not read", "", "CLOUDFLARED_TOKEN=abc\n", PidOf::Nobody, false,
     false, kUnconfigured, kDefaultMetrics},
    {"empty value is not set", "CF_TUNNEL_TOKEN=\n", "CF_TUNNEL_TOKEN=\n", PidOf::Nobody, false,
     false, kUnconfigured, kDefaultMetrics},
    {"blanks count as set", "CF_TUNNEL_TOKEN=  \n", "", PidOf::Nobody, true, false, kConfiguredOnly,
     kDefaultMetrics},
    {"quotes count as set", "CF_TUNNEL_TOKEN=\"\"\n", "", PidOf::Nobody, true, false,
     kConfiguredOnly, kDefaultMetrics},
    {"empty package value, set secrets", "CF_TUNNEL_TOKEN=\n", "CF_TUNNEL_TOKEN=x\n", PidOf::Nobody,
     true, false, kConfiguredOnly, kDefaultMetrics},
    // A running connector wins the detail; another program under the pid is not running.
    {"running without a token", "", "", PidOf::Connector, false, true, kRunning, kDefaultMetrics},
    {"running and configured", "CF_TUNNEL_TOKEN=abc\n", "", PidOf::Connector, true, true, kRunning,
     kDefaultMetrics},
    {"pid of another program", "CF_TUNNEL_TOKEN=abc\n", "", PidOf::OtherProgram, true, false,
     kConfiguredOnly, kDefaultMetrics},
    // Metrics follow the package settings only.
    {"metrics switched off", kAllOff, "", PidOf::Nobody, false, false, kUnconfigured, ""},
    {"metrics switch in the secrets is not read", "", kAllOff, PidOf::Nobody, false, false,
     kUnconfigured, kDefaultMetrics},
    {"false leaves metrics on", "CLOUDFLARED_METRICS_ENABLE=false\n", "", PidOf::Nobody, false,
     false, kUnconfigured, kDefaultMetrics},
    {"00 leaves metrics on", "CLOUDFLARED_METRICS_ENABLE=00\n", "", PidOf::Nobody, false, false,
     kUnconfigured, kDefaultMetrics},
    {"off leaves metrics on", "CLOUDFLARED_METRICS_ENABLE=off\n", "", PidOf::Nobody, false, false,
     kUnconfigured, kDefaultMetrics},
    {"0 and blank leaves metrics on", "CLOUDFLARED_METRICS_ENABLE=0 \n", "", PidOf::Nobody, false,
     false, kUnconfigured, kDefaultMetrics},
    {"metrics address only", "CLOUDFLARED_METRICS_ADDR=0.0.0.0\n", "", PidOf::Nobody, false, false,
     kUnconfigured, "0.0.0.0:20002"},
    {"metrics port only", "CLOUDFLARED_METRICS_PORT=9090\n", "", PidOf::Nobody, false, false,
     kUnconfigured, "127.0.0.1:9090"},
    {"IPv6 metrics host unbracketed", "CLOUDFLARED_METRICS_ADDR=::1\nCLOUDFLARED_METRICS_PORT=81\n",
     "", PidOf::Nobody, false, false, kUnconfigured, "::1:81"},
    {"metrics values not trimmed", "CLOUDFLARED_METRICS_ADDR= h \n", "", PidOf::Nobody, false,
     false, kUnconfigured, " h :20002"},
};

TEST_F(StatusOfApp, FollowsTheSettingsFilesAndTheProcessTable) {
  // Both processes live through the whole table, so from row to row only the files decide which of
  // them is looked at.
  FakeConnector connector;
  FakeConnector otherProgram("/usr/bin/sleep");
  ASSERT_GT(connector.pid(), 0);
  ASSERT_GT(otherProgram.pid(), 0);
  const std::string pidFile = dir_.file("pkg/app/cache/cloudflared.pid");
  for (const SettingsCase& c : kSettingsCases) {
    SCOPED_TRACE(c.name);
    // Both files are written for every row, even with empty text, so that no token or metrics
    // value is left over from the row before.
    writePackageSettings(c.package);
    writeSharedSecrets(c.secrets);
    std::string pid;
    // Rows with PidOf::Nobody need the file to be gone, not empty. Removing a file that does not
    // exist is no error, which covers the first row.
    std::filesystem::remove(pidFile);
    if (c.pid != PidOf::Nobody) {
      pid = (c.pid == PidOf::Connector ? connector : otherProgram).pidText();
      // White space around the number is no part of it.
      dir_.write("pkg/app/cache/cloudflared.pid", " " + pid + "\n");
    }
    const Status s = status(app_);
    EXPECT_EQ(s.Configured, c.configured);
    EXPECT_EQ(s.Running, c.running);
    // The pid is reported even when it belongs to another program: PID repeats the file's trimmed
    // text, and only Running depends on the process.
    EXPECT_EQ(s.PID, pid);
    EXPECT_EQ(s.Detail, c.detail);
    EXPECT_EQ(s.Metrics, c.metrics);
  }
}

TEST_F(StatusOfApp, FindsTheSharedSecretsBesideThePackage) {
  struct Case {
    std::string_view name, pkgDir, secretsFile;
  };
  // The config folder is sought beside the last part of the path, cut at its last slash. With a
  // trailing slash that last part is empty, so "pkg/" leads to pkg/config and not to the config
  // folder next to pkg.
  const Case cases[] = {
      {"package without slash", "pkg", "config/secrets.env"},
      {"package with trailing slash", "pkg/", "pkg/config/secrets.env"},
      {"nested package", "pkg/inner", "pkg/config/secrets.env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    root.write(c.secretsFile, "CF_TUNNEL_TOKEN=abc\n");
    App app;
    app.pkgDir = root.path() + "/" + std::string(c.pkgDir);
    EXPECT_TRUE(status(app).Configured);
    // Nothing was written below "elsewhere", so the same package path must now find no token. This
    // shows that the result above came from the file's place.
    app.pkgDir = root.path() + "/elsewhere/" + std::string(c.pkgDir);
    EXPECT_FALSE(status(app).Configured);
  }
}

TEST_F(StatusOfApp, DotPackageReadsRelativeToTheWorkingDirectory) {
  dir_.write("app/.env", "CLOUDFLARED_METRICS_PORT=7\n");
  dir_.write("config/secrets.env", "CF_TUNNEL_TOKEN=abc\n");
  // The old directory is saved and checked before the first chdir, since the test could not return
  // without it. An empty optional stands for a failed getcwd.
  const std::optional<std::string> previous = [] {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) ? std::optional<std::string>(buffer) : std::nullopt;
  }();
  ASSERT_TRUE(previous.has_value());
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  App app;
  // "." has no slash to cut at, so the config folder is sought in the working directory itself,
  // next to app, and not one level up.
  app.pkgDir = ".";
  const Status s = status(app);
  // Goes back before the results are checked, so that a failed check cannot leave later tests in a
  // folder that is about to be deleted.
  ASSERT_EQ(::chdir(previous->c_str()), 0);
  EXPECT_TRUE(s.Configured);
  EXPECT_EQ(s.Metrics, "127.0.0.1:7");
}

TEST_F(StatusOfApp, RegisteredLooksOnlyAtTheKeptRedactedLines) {
  const std::string registration = "INF Registered tunnel connection connIndex=0\n";
  std::string filler;
  // 219 lines, so that one registration line fills the window of 220 exactly and one more line
  // pushes the oldest out.
  for (int i = 0; i < 219; ++i) filler += "INF line " + std::to_string(i) + "\n";
  struct Case {
    std::string name, log;
    bool want;
  };
  // The search sees the lines after redaction. Text behind "--token" is already gone by then, so a
  // registration there does not count, while one in front of it does.
  const Case cases[] = {
      {"last of 220 lines", filler + registration, true},
      {"first of 220 lines", registration + filler, true},
      {"221 lines back", registration + filler + "INF newer\n", false},
      {"cut away by the token option", "run --token x Registered tunnel connection\n", false},
      {"before the token option", "Registered tunnel connection --token x\n", true},
      {"other case", "registered tunnel connection\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("run.log", c.log);
    const Status s = status(app_);
    EXPECT_EQ(s.Registered, c.want);
    // An upper bound only, because some of these logs hold a single line.
    EXPECT_LE(s.LastLog.size(), 220u);
  }
}

TEST_F(StatusOfApp, LastLogHoldsTheLastRedactedLines) {
  const std::string token = "eyJ" + std::string(60, 'q');
  std::string log;
  // Each line ends in CR LF and carries a token of 63 characters, so the expected texts below also
  // show that the CR is dropped and the token hidden.
  for (int i = 0; i < 300; ++i) log += "line " + std::to_string(i) + " " + token + "\r\n";
  dir_.write("run.log", log);
  const Status s = status(app_);
  ASSERT_EQ(s.LastLog.size(), 220u);
  EXPECT_EQ(s.LastLog.front(), "line 80 <token-redacted>");
  EXPECT_EQ(s.LastLog.back(), "line 299 <token-redacted>");
}

TEST_F(StatusOfApp, PidShowsNoTokenOfASettingsFileTakenForThePidFile) {
  const std::string token = "eyJ" + std::string(60, 'q');
  writePackageSettings("CF_TUNNEL_TOKEN=" + token + "\nCLOUDFLARED_METRICS_PORT=9\n");
  app_.pidPath = dir_.file("pkg/app/.env");
  const Status s = status(app_);
  EXPECT_EQ(s.PID, "CF_TUNNEL_TOKEN=<token-redacted>\nCLOUDFLARED_METRICS_PORT=9");
  EXPECT_FALSE(s.Running);
  EXPECT_TRUE(s.Configured);
}

TEST_F(StatusOfApp, VersionIsWholeAndCloudflaredVersionItsFirstLine) {
  // Blank lines in front check that the first line is the first one with text. Its CR stays,
  // because trimming touches only the ends of the whole text and "built 2024" still follows.
  app_.version = "\n  \ncloudflared version 2024.6.1\r\nbuilt 2024\n";
  const Status s = status(app_);
  EXPECT_EQ(s.Version, app_.version);
  EXPECT_EQ(s.CloudflaredVersion, "cloudflared version 2024.6.1\r");
}

TEST(FirstLine, TakesTheTrimmedTextUpToItsFirstLineFeed) {
  struct Case {
    std::string_view name, text, want;
  };
  // The text is trimmed first and cut at the line feed second. Cutting first would turn "\n
  // \t\nx\ny" into nothing instead of "x". The order also explains the CR: in "x\r\ny" it lies
  // inside the text and stays, in "x \r\n" it lies at the end and goes.
  constexpr Case cases[] = {
      {"empty", "", ""},
      {"one line", "2024.6.1", "2024.6.1"},
      {"two lines", "a b\nc d", "a b"},
      {"leading blank lines", "\n \t\nx\ny", "x"},
      {"CR before LF stays", "x\r\ny", "x\r"},
      {"trailing white space trimmed", "x \r\n", "x"},
      {"Unicode space trimmed", "\xE3\x80\x80x\xC2\xA0", "x"},
      {"only white space", " \n\t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstLine(c.text), c.want);
  }
}

// Restores the TZ variable after each test, because it belongs to the process and would shift
// local times in tests that run later.
class LocalNow : public ::testing::Test {
 protected:
  LocalNow() {
    // Copied into a string, since the pointer from getenv may not outlive a later setenv. An unset
    // variable stays apart from an empty one, which is a setting of its own.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  ~LocalNow() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

// Writes a moment as UTC. Given a time already shifted by a zone's offset, it yields that zone's
// local time without using TZ, so the expected text does not depend on the setting under test.
std::string utcText(std::time_t when) {
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

TEST_F(LocalNow, FollowsTheZoneNamedByTz) {
  struct Case {
    const char* tz;
    long offsetSeconds;
  };
  // The sign in a TZ value counts westwards, the reverse of the usual notation: "UTC-3" is three
  // hours ahead of UTC, so 10,800 seconds are added, and "XYZ+5" is five hours behind. The letters
  // are only a label.
  constexpr Case cases[] = {{"", 0}, {"UTC", 0}, {"UTC-3", 3 * 3600}, {"XYZ+5", -5 * 3600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    ::tzset();  // localTimeNow loads a zone on its first call only; this loads the new one
    const std::time_t before = std::time(nullptr);
    const std::string now = localNow();
    const std::time_t after = std::time(nullptr);
    // The clock may tick between the reads; either second is right.
    EXPECT_TRUE(now == utcText(before + c.offsetSeconds) || now == utcText(after + c.offsetSeconds))
        << now;
  }
}

TEST_F(LocalNow, HasNineteenZeroPaddedCharacters) {
  const std::string now = localNow();
  ASSERT_EQ(now.size(), 19u);
  // Checks the shape and not the value, so it holds in whatever zone the tests run: in "2024-06-01
  // 12:34:56" the hyphens are at 4 and 7, the blank at 10 and the colons at 13 and 16. A part
  // padded with a blank would fail the digit check.
  for (std::size_t i = 0; i < now.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 4 || i == 7) {
      EXPECT_EQ(now[i], '-');
    } else if (i == 10) {
      EXPECT_EQ(now[i], ' ');
    } else if (i == 13 || i == 16) {
      EXPECT_EQ(now[i], ':');
    } else {
      EXPECT_TRUE(now[i] >= '0' && now[i] <= '9');
    }
  }
}

}  // namespace
}  // namespace cfs
