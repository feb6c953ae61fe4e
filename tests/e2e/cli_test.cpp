// The command line seen from outside: help, errors, exit statuses, listener failures.

#include <gtest/gtest.h>

#include <string>

#include "harness.hpp"
#include "support/help_text.hpp"

namespace {

using cfs::testing::expectedHelpText;
using e2e::runToExit;

// The third argument of runToExit is the program name that the help must repeat, so the expected
// text is built from the same string.
TEST(CommandLine, HelpGoesToStandardErrorWithStatusZero) {
  // A value attached to the flag, as in -help=x, changes nothing: the result is still the help and
  // status 0.
  for (const std::string arg : {"-h", "-help", "--help", "-help=x"}) {
    SCOPED_TRACE(arg);
    const auto r = runToExit({arg}, std::chrono::seconds(10), "./cloudflared-status");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expectedHelpText("./cloudflared-status"));
  }
}

TEST(CommandLine, ErrorsPrintMessageAndHelpWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An unknown flag is reported with one dash and without its value, so --nosuch=1 gives -nosuch;
  // a syntax error quotes the argument as it was typed.
  const Case cases[] = {
      {{"-version"}, "flag needs an argument: -version"},
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"--nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"---pkg"}, "bad flag syntax: ---pkg"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto r = runToExit(c.args, std::chrono::seconds(10), "cfs");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n" + expectedHelpText("cfs"));
  }
}

// Every listen value that cannot be served, with its error text, is the unit tests'
// (listener_test.cpp); here, how the binary reports one.
TEST(CommandLine, ListenerFailureExitsWithStatusOne) {
  // Holds the port for the whole test: it must outlive the second process, whose bind fails only
  // while this one listens.
  e2e::Server first({}, {}, "");
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  const auto r = runToExit({"-listen", taken});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "listen tcp " + taken + ": bind: address already in use\n");
  EXPECT_TRUE(first.alive());
}

TEST(CommandLine, ListensOnAHostName) {
  e2e::Server server({}, {}, "", "localhost");
  const auto r = e2e::exchange(server.port(), e2e::closingRequest("/logs"));
  // Stops the test here when no reply came, since the next line reads through the optional.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(CommandLine, StartsQuietlyAndServes) {
  // The server must answer on server.port() although -listen names port 1: what follows the first
  // plain word is not taken as flags.
  e2e::Server server({"word", "-listen", "127.0.0.1:1"});
  const auto r = e2e::exchange(server.port(), e2e::closingRequest("/logs"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Checked after a served request, so the silence covers the start and one reply.
  EXPECT_EQ(server.out(), "");
  EXPECT_EQ(server.err(), "");
}

}  // namespace
