#include "status/status.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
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
  EXPECT_EQ(s.Now.size(), 19u);
}

TEST_F(StatusOfApp, TokenInEitherFileConfiguresTheConnector) {
  struct Case {
    std::string_view name, package, secrets;
    bool want;
  };
  constexpr Case cases[] = {
      {"no token", "", "", false},
      {"package CF_TUNNEL_TOKEN", "CF_TUNNEL_TOKEN=abc\n", "", true},
      {"package CLOUDFLARED_TOKEN", "CLOUDFLARED_TOKEN=abc\n", "", true},
      {"secrets CF_TUNNEL_TOKEN", "", "CF_TUNNEL_TOKEN=abc\n", true},
      {"secrets CLOUDFLARED_TOKEN is not read", "", "CLOUDFLARED_TOKEN=abc\n", false},
      {"empty value is not set", "CF_TUNNEL_TOKEN=\n", "CF_TUNNEL_TOKEN=\n", false},
      {"blanks count as set", "CF_TUNNEL_TOKEN=  \n", "", true},
      {"quotes count as set", "CF_TUNNEL_TOKEN=\"\"\n", "", true},
      {"empty package value, set secrets", "CF_TUNNEL_TOKEN=\n", "CF_TUNNEL_TOKEN=x\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writePackageSettings(c.package);
    writeSharedSecrets(c.secrets);
    const Status s = status(app_);
    EXPECT_EQ(s.Configured, c.want);
    EXPECT_EQ(s.Detail, c.want ? kConfiguredOnly : kUnconfigured);
  }
}

TEST_F(StatusOfApp, RunningConnectorWinsTheDetail) {
  FakeConnector connector;
  ASSERT_GT(connector.pid(), 0);
  dir_.write("pkg/app/cache/cloudflared.pid", connector.pidText() + "\n");
  for (const bool configured : {false, true}) {
    SCOPED_TRACE(configured);
    writePackageSettings(configured ? "CF_TUNNEL_TOKEN=abc\n" : "");
    const Status s = status(app_);
    EXPECT_EQ(s.PID, connector.pidText());
    EXPECT_TRUE(s.Running);
    EXPECT_EQ(s.Configured, configured);
    EXPECT_EQ(s.Detail, kRunning);
  }
}

TEST_F(StatusOfApp, PidOfAnotherProgramIsNotRunning) {
  FakeConnector otherProgram("/usr/bin/sleep");
  ASSERT_GT(otherProgram.pid(), 0);
  dir_.write("pkg/app/cache/cloudflared.pid", otherProgram.pidText());
  writePackageSettings("CF_TUNNEL_TOKEN=abc\n");
  const Status s = status(app_);
  EXPECT_EQ(s.PID, otherProgram.pidText());
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Detail, kConfiguredOnly);
}

TEST_F(StatusOfApp, MetricsFollowThePackageSettings) {
  struct Case {
    std::string_view name, package;
    std::string_view want;
  };
  constexpr Case cases[] = {
      {"defaults", "", "127.0.0.1:20002"},
      {"switched off",
       "CLOUDFLARED_METRICS_ENABLE=0\nCLOUDFLARED_METRICS_ADDR=h\nCLOUDFLARED_METRICS_PORT=1\n",
       ""},
      {"false leaves it on", "CLOUDFLARED_METRICS_ENABLE=false\n", "127.0.0.1:20002"},
      {"00 leaves it on", "CLOUDFLARED_METRICS_ENABLE=00\n", "127.0.0.1:20002"},
      {"off leaves it on", "CLOUDFLARED_METRICS_ENABLE=off\n", "127.0.0.1:20002"},
      {"0 and blank leaves it on", "CLOUDFLARED_METRICS_ENABLE=0 \n", "127.0.0.1:20002"},
      {"address only", "CLOUDFLARED_METRICS_ADDR=0.0.0.0\n", "0.0.0.0:20002"},
      {"port only", "CLOUDFLARED_METRICS_PORT=9090\n", "127.0.0.1:9090"},
      {"IPv6 host unbracketed", "CLOUDFLARED_METRICS_ADDR=::1\nCLOUDFLARED_METRICS_PORT=81\n",
       "::1:81"},
      {"values not trimmed", "CLOUDFLARED_METRICS_ADDR= h \n", " h :20002"},
  };
  writeSharedSecrets("CLOUDFLARED_METRICS_ENABLE=0\n");  // only the package file counts
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writePackageSettings(c.package);
    EXPECT_EQ(status(app_).Metrics, c.want);
  }
}

TEST_F(StatusOfApp, FindsTheSharedSecretsBesideThePackage) {
  struct Case {
    std::string_view name, pkgDir, secretsFile;
  };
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
    app.pkgDir = root.path() + "/elsewhere/" + std::string(c.pkgDir);
    EXPECT_FALSE(status(app).Configured);
  }
}

TEST_F(StatusOfApp, DotPackageReadsRelativeToTheWorkingDirectory) {
  dir_.write("app/.env", "CLOUDFLARED_METRICS_PORT=7\n");
  dir_.write("config/secrets.env", "CF_TUNNEL_TOKEN=abc\n");
  const std::optional<std::string> previous = [] {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) ? std::optional<std::string>(buffer) : std::nullopt;
  }();
  ASSERT_TRUE(previous.has_value());
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  App app;
  app.pkgDir = ".";
  const Status s = status(app);
  ASSERT_EQ(::chdir(previous->c_str()), 0);
  EXPECT_TRUE(s.Configured);
  EXPECT_EQ(s.Metrics, "127.0.0.1:7");
}

TEST_F(StatusOfApp, RegisteredLooksOnlyAtTheKeptRedactedLines) {
  const std::string registration = "INF Registered tunnel connection connIndex=0\n";
  std::string filler;
  for (int i = 0; i < 219; ++i) filler += "INF line " + std::to_string(i) + "\n";
  struct Case {
    std::string name, log;
    bool want;
  };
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
    EXPECT_LE(s.LastLog.size(), 220u);
  }
}

TEST_F(StatusOfApp, LastLogHoldsTheLastRedactedLines) {
  const std::string token = "eyJ" + std::string(60, 'q');
  std::string log;
  for (int i = 0; i < 300; ++i) log += "line " + std::to_string(i) + " " + token + "\r\n";
  dir_.write("run.log", log);
  const Status s = status(app_);
  ASSERT_EQ(s.LastLog.size(), 220u);
  EXPECT_EQ(s.LastLog.front(), "line 80 <token-redacted>");
  EXPECT_EQ(s.LastLog.back(), "line 299 <token-redacted>");
}

TEST_F(StatusOfApp, VersionIsWholeAndCloudflaredVersionItsFirstLine) {
  app_.version = "\n  \ncloudflared version 2024.6.1\r\nbuilt 2024\n";
  const Status s = status(app_);
  EXPECT_EQ(s.Version, app_.version);
  EXPECT_EQ(s.CloudflaredVersion, "cloudflared version 2024.6.1\r");
}

TEST(FirstLine, TakesTheTrimmedTextUpToItsFirstLineFeed) {
  struct Case {
    std::string_view name, text, want;
  };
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

class LocalNow : public ::testing::Test {
 protected:
  LocalNow() {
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
  constexpr Case cases[] = {{"", 0}, {"UTC", 0}, {"UTC-3", 3 * 3600}, {"XYZ+5", -5 * 3600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    ::tzset();  // as start-up does; localtime_r does not look at TZ again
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
