#include "status/pid_display.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace cfs {
namespace {

using namespace std::string_view_literals;

const std::string kToken = "eyJ" + std::string(50, 'Q');

TEST(PidForDisplay, RedactsEachLineAndKeepsEverythingElse) {
  struct Case {
    std::string_view name;
    std::string pid, want;
  };
  const Case cases[] = {
      {"a process id", "1234", "1234"},
      {"empty", "", ""},
      {"bytes without a token stay", std::string("12 34\r\0\xFF", 8),
       std::string("12 34\r\0\xFF", 8)},
      {"the start of a token alone stays", "eyJshort\n--tok", "eyJshort\n--tok"},
      {"a settings file", "CF_TUNNEL_TOKEN=" + kToken, "CF_TUNNEL_TOKEN=<token-redacted>"},
      {"the option cuts its own line only",
       "A=1\nRUN=--token s3cret\r\nCF_TUNNEL_TOKEN=\"" + kToken + "\"\nB=2",
       "A=1\nRUN=--token <redacted>\nCF_TUNNEL_TOKEN=\"<token-redacted>\"\nB=2"},
      {"empty lines kept", "\n\n" + kToken + "\n\nx", "\n\n<token-redacted>\n\nx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pidForDisplay(c.pid, false), c.want);
  }
}

TEST(PidForDisplay, ShowsNoStartOfATokenThatRunsOnPastTheRead) {
  // Read up to some character of the token: until 40 characters follow "eyJ" it could still be
  // a token or not, and none of it shows; from then on it is one.
  for (std::size_t read = 1; read <= kToken.size(); ++read) {
    SCOPED_TRACE(read);
    std::string pid = "A=1\nT=";
    pid.append(kToken, 0, read);
    EXPECT_EQ(pidForDisplay(pid, true), read < 43 ? "A=1\nT=" : "A=1\nT=<token-redacted>");
  }
  // Text that cannot become a token or the option shows as it is.
  EXPECT_EQ(pidForDisplay("1234", true), "1234");
  EXPECT_EQ(pidForDisplay("12 34\n56", true), "12 34\n56");
}

}  // namespace
}  // namespace cfs
