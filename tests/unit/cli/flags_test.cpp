/*
 * Pins how arguments become a CommandLine: defaults, the forms a value may take, help, the exact
 * error texts and the paths derived from the package directory. Most tests walk a table, parse
 * each row afresh and name the row in a trace, so a failure points at its input. The tests tell
 * three outcomes apart by helpAsked and error: help, a refusal with a message, or usable values.
 */
#include "cli/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/help_text.hpp"

namespace cfs {
namespace {

CommandLine parse(std::vector<std::string_view> args) {
  return parseCommandLine(args);
}

// This and the next three accessors let a table row name the field it checks through a function
// pointer. They return references into the CommandLine, which therefore has to outlive the
// comparison.
const std::string& listenOf(const CommandLine& c) {
  return c.listen;
}
const std::string& pkgOf(const CommandLine& c) {
  return c.app.pkgDir;
}
const std::string& logOf(const CommandLine& c) {
  return c.app.runLog;
}
const std::string& versionOf(const CommandLine& c) {
  return c.app.version;
}

TEST(CommandLine, DefaultsWithoutArguments) {
  const CommandLine r = parse({});
  ASSERT_FALSE(r.helpAsked);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.listen, "127.0.0.1:20000");
  EXPECT_EQ(r.app.pkgDir, ".");
  EXPECT_EQ(r.app.runLog, "");
  EXPECT_EQ(r.app.version, "");
  // The default "." is joined and cleaned away, so no "./" is left in front of the derived paths.
  EXPECT_EQ(r.app.binPath, "app/bin/cloudflared");
  EXPECT_EQ(r.app.pidPath, "app/cache/cloudflared.pid");
}

TEST(CommandLine, ReadsValuesInEveryForm) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    const std::string& (*field)(const CommandLine&);
    std::string want;
  };
  // A flag without "=" takes the next argument whatever it looks like: "-listen", "-pkg", "/x"
  // sets listen to "-pkg" and then stops at the word "/x". Only the first "=" splits, so
  // -version=a=b gives "a=b". In the rows that stop early, pkgDir keeps its default ".", which
  // shows that the -pkg behind the stop was not read.
  const Case cases[] = {
      {"separate value", {"-pkg", "/opt/app"}, pkgOf, "/opt/app"},
      {"two dashes", {"--pkg", "/opt/app"}, pkgOf, "/opt/app"},
      {"equals", {"-pkg=/opt/app"}, pkgOf, "/opt/app"},
      {"equals in value", {"-version=a=b"}, versionOf, "a=b"},
      {"empty after equals", {"-listen="}, listenOf, ""},
      {"value that looks like a flag", {"-listen", "-pkg", "/x"}, listenOf, "-pkg"},
      {"empty next argument", {"-log", ""}, logOf, ""},
      {"last one wins", {"-pkg", "/a", "-pkg", "/b"}, pkgOf, "/b"},
      {"stops at a word", {"word", "-pkg", "/x"}, pkgOf, "."},
      {"stops at a lone dash", {"-", "-pkg", "/x"}, pkgOf, "."},
      {"stops at an empty argument", {"", "-pkg", "/x"}, pkgOf, "."},
      {"double dash ends flags", {"--", "-pkg", "/x"}, pkgOf, "."},
      {"multi-line version", {"-version", "v1\nv2"}, versionOf, "v1\nv2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandLine r = parse(c.args);
    ASSERT_FALSE(r.helpAsked);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(c.field(r), c.want);
  }
}

TEST(CommandLine, AsksForHelp) {
  for (const auto& arg : {"-h", "-help", "--help", "--h", "-help=x", "-h="}) {
    SCOPED_TRACE(arg);
    const CommandLine r = parse({arg});
    EXPECT_TRUE(r.helpAsked);
    EXPECT_EQ(r.error, "");
  }
  // Arguments are judged from left to right: help ends the parse before the unknown flag is
  // reached. The reverse order is an error, as the next table shows.
  EXPECT_TRUE(parse({"-help", "-nosuch"}).helpAsked);
}

TEST(CommandLine, RefusesWithTheExactMessage) {
  struct Case {
    std::vector<std::string_view> args;
    std::string want;
  };
  // An unknown flag is reported with one dash and without its value, so --nosuch=1 becomes
  // -nosuch, while a syntax error quotes the whole argument. Names are case-sensitive, and the
  // first fault decides the message.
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
      {{"-nosuch", "-help"}, "flag provided but not defined: -nosuch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const CommandLine r = parse(c.args);
    EXPECT_FALSE(r.helpAsked);
    EXPECT_EQ(r.error, c.want);
  }
}

TEST(CommandLine, HelpTextIsThirteenLines) {
  EXPECT_EQ(helpText("./cloudflared-status"), testing::expectedHelpText("./cloudflared-status"));
  EXPECT_EQ(helpText(""), testing::expectedHelpText(""));
}

TEST(CommandLine, DerivesConnectorPathsFromThePackage) {
  struct Case {
    std::vector<std::string_view> args;
    std::string bin, pid, pkgDir;
  };
  // The derived paths are cleaned but pkgDir keeps its spelling: "a/../b/" gives
  // "b/app/bin/cloudflared" and stays "a/../b/". An explicit -bin or -pid is kept verbatim, even
  // "x//y.pid", whereas an empty one falls back to the derived path. With -pkg given twice, both
  // paths follow the last one.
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
      {{"-pkg", "/a", "-pkg", "/b"},
       "/b/app/bin/cloudflared",
       "/b/app/cache/cloudflared.pid",
       "/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bin);
    const App app = parse(c.args).app;
    EXPECT_EQ(app.binPath, c.bin);
    EXPECT_EQ(app.pidPath, c.pid);
    EXPECT_EQ(app.pkgDir, c.pkgDir);
  }
}

}  // namespace
}  // namespace cfs
