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
  // Read up to some character of the token: the lines before it show whole, no run of its
  // characters does.
  for (std::size_t read = 3; read <= kToken.size(); ++read) {
    SCOPED_TRACE(read);
    const std::string shown = pidForDisplay("A=1\nT=" + kToken.substr(0, read), true);
    EXPECT_TRUE(shown.starts_with("A=1\n")) << shown;
    EXPECT_EQ(shown.find("eyJ"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("QQ"), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace cfs
