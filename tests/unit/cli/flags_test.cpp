#include "cli/flags.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace cfs {
namespace {

FlagResult parse(std::vector<std::string_view> args) {
  return parseFlags(args);
}

TEST(Flags, DefaultsWithoutArguments) {
  const FlagResult r = parse({});
  ASSERT_EQ(r.outcome, FlagOutcome::Run);
  EXPECT_EQ(r.options.listen, "127.0.0.1:20000");
  EXPECT_EQ(r.options.pkg, ".");
  EXPECT_EQ(r.options.log, "");
  EXPECT_EQ(r.options.version, "");
  const App app = makeApp(r.options);
  EXPECT_EQ(app.binPath, "app/bin/cloudflared");
  EXPECT_EQ(app.pidPath, "app/cache/cloudflared.pid");
}

TEST(Flags, ReadsValuesInEveryForm) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::string Options::*field;
    std::string want;
  };
  const Case cases[] = {
      {"separate value", {"-pkg", "/opt/app"}, &Options::pkg, "/opt/app"},
      {"two dashes", {"--pkg", "/opt/app"}, &Options::pkg, "/opt/app"},
      {"equals", {"-pkg=/opt/app"}, &Options::pkg, "/opt/app"},
      {"equals in value", {"-version=a=b"}, &Options::version, "a=b"},
      {"empty after equals", {"-listen="}, &Options::listen, ""},
      {"value that looks like a flag", {"-listen", "-pkg", "/x"}, &Options::listen, "-pkg"},
      {"empty next argument", {"-log", ""}, &Options::log, ""},
      {"last one wins", {"-pkg", "/a", "-pkg", "/b"}, &Options::pkg, "/b"},
      {"stops at a word", {"word", "-pkg", "/x"}, &Options::pkg, "."},
      {"stops at a lone dash", {"-", "-pkg", "/x"}, &Options::pkg, "."},
      {"stops at an empty argument", {"", "-pkg", "/x"}, &Options::pkg, "."},
      {"double dash ends flags", {"--", "-pkg", "/x"}, &Options::pkg, "."},
      {"multi-line version", {"-version", "v1\nv2"}, &Options::version, "v1\nv2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FlagResult r = parse(c.args);
    ASSERT_EQ(r.outcome, FlagOutcome::Run);
    EXPECT_EQ(r.options.*(c.field), c.want);
  }
}

TEST(Flags, AsksForHelp) {
  for (const auto& arg : {"-h", "-help", "--help", "--h", "-help=x", "-h="}) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(parse({arg}).outcome, FlagOutcome::Help);
  }
  EXPECT_EQ(parse({"-help", "-nosuch"}).outcome, FlagOutcome::Help);
}

TEST(Flags, RefusesWithTheExactMessage) {
  struct Case {
    std::vector<std::string_view> args;
    std::string want;
  };
  const Case cases[] = {
      {{"---pkg"}, "bad flag syntax: ---pkg"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"--nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"-PKG", "x"}, "flag provided but not defined: -PKG"},
      {{"-version"}, "flag needs an argument: -version"},
      {{"-pkg", "/a", "--log"}, "flag needs an argument: -log"},
      {{"-nosuch", "-version"}, "flag provided but not defined: -nosuch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const FlagResult r = parse(c.args);
    EXPECT_EQ(r.outcome, FlagOutcome::Error);
    EXPECT_EQ(r.message, c.want);
  }
}

TEST(Flags, HelpTextIsThirteenLines) {
  EXPECT_EQ(helpText("./cloudflared-status"),
            "Usage of ./cloudflared-status:\n"
            "  -bin string\n"
            "    \tcloudflared binary\n"
            "  -listen string\n"
            "    \tlisten address (default \"127.0.0.1:20000\")\n"
            "  -log string\n"
            "    \trun log\n"
            "  -pid string\n"
            "    \tcloudflared pidfile\n"
            "  -pkg string\n"
            "    \tpackage dir (default \".\")\n"
            "  -version string\n"
            "    \tversion\n");
}

TEST(Flags, DerivesConnectorPathsFromThePackage) {
  struct Case {
    std::vector<std::string_view> args;
    std::string bin, pid, pkgDir;
  };
  const Case cases[] = {
      {{"-pkg", "/opt/app"},
       "/opt/app/app/bin/cloudflared",
       "/opt/app/app/cache/cloudflared.pid",
       "/opt/app"},
      {{"-pkg", "/opt/app/"},
       "/opt/app/app/bin/cloudflared",
       "/opt/app/app/cache/cloudflared.pid",
       "/opt/app/"},
      {{"-pkg", ""}, "app/bin/cloudflared", "app/cache/cloudflared.pid", ""},
      {{"-pkg", "/opt/app", "-bin=", "-pid="},
       "/opt/app/app/bin/cloudflared",
       "/opt/app/app/cache/cloudflared.pid",
       "/opt/app"},
      {{"-bin", "./cf", "-pid", "x//y.pid"}, "./cf", "x//y.pid", "."},
      {{"-pkg", "a/../b/"}, "b/app/bin/cloudflared", "b/app/cache/cloudflared.pid", "a/../b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bin);
    const App app = makeApp(parse(c.args).options);
    EXPECT_EQ(app.binPath, c.bin);
    EXPECT_EQ(app.pidPath, c.pid);
    EXPECT_EQ(app.pkgDir, c.pkgDir);
  }
}

}  // namespace
}  // namespace cfs
