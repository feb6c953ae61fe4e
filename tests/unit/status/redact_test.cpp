/*
 * Checks how redact hides secrets in a log line, by comparing whole lines before and after. Two
 * rules meet here: a long enough run of token characters after "eyJ" becomes a marker and the rest
 * of the line survives, while "--token" costs the line everything behind it. The cases pin the
 * limits of each rule and the result when both apply to one line.
 */
#include "status/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace cfs {
namespace {

using namespace std::string_view_literals;

// The length leaves out the three characters of the prefix: tokenOf(40) is 43 characters long.
std::string tokenOf(std::size_t tailLength, char fill = 'A') {
  return "eyJ" + std::string(tailLength, fill);
}

TEST(Redact, HidesTokensAndTheTokenOption) {
  // The limit lies between these two: 40 characters after the prefix are hidden, 39 are left
  // alone.
  const std::string t40 = tokenOf(40);
  const std::string t39 = tokenOf(39);
  const std::string t50 = tokenOf(50, 'z');
  // 16 different characters and 30 nines make a tail of 46. If one of the 16 ended the run, fewer
  // than 40 would follow the prefix and the line would come back unchanged.
  const std::string allTokenChars =
      "eyJ"
      "abcXYZ019_+\\/=.-" +
      std::string(30, '9');
  struct Case {
    std::string name, line, want;
  };
  // Tokens have to go before the option is cut: in "option inside a token" the tail is 20 + 7 + 20
  // = 47 characters, and cutting first would leave the token's first 23 characters in view. In
  // "prefix inside a short run" the tail counts from the first "eyJ", giving 3 + 35 = 38, which is
  // too short. The plain line states its length of 7 because it holds a NUL.
  const Case cases[] = {
      {"39 token characters stay", t39 + " end", t39 + " end"},
      {"40 token characters go", t40 + " end", "<token-redacted> end"},
      {"token at line end", "id=" + t50, "id=<token-redacted>"},
      {"letters in front stay", "abc" + t40, "abc<token-redacted>"},
      {"every token character", "[" + allTokenChars + "]", "[<token-redacted>]"},
      {"two tokens and a blank", t40 + " " + t50, "<token-redacted> <token-redacted>"},
      {"joined by full stop", t40 + "." + t50, "<token-redacted>"},
      {"joined by slash", t40 + "/" + t50, "<token-redacted>"},
      {"joined by equals", t40 + "=" + t50, "<token-redacted>"},
      {"non-ASCII breaks the run", tokenOf(20) + "\xC3\xA9" + std::string(25, 'A'),
       tokenOf(20) + "\xC3\xA9" + std::string(25, 'A')},
      {"capital prefix", "EYJ" + std::string(50, 'a'), "EYJ" + std::string(50, 'a')},
      {"lower-case j", "eyj" + std::string(50, 'a'), "eyj" + std::string(50, 'a')},
      {"short run then token", t39 + ":" + t40, t39 + ":<token-redacted>"},
      {"prefix inside a short run", "eyJeyJ" + std::string(35, 'a') + " x",
       "eyJeyJ" + std::string(35, 'a') + " x"},
      {"prefix repeated before a long run", "eyJeyJ" + std::string(40, 'a'), "<token-redacted>"},
      {"option twice", "run --token a --token b", "run --token <redacted>"},
      {"option then token", "tunnel run --token " + t50, "tunnel run --token <redacted>"},
      {"token then option", "a " + t40 + " b --token c", "a <token-redacted> b --token <redacted>"},
      {"line starts with option", "--token xyz", "--token <redacted>"},
      {"line ends with option", "cloudflared --token", "cloudflared --token <redacted>"},
      {"option glued to text", "x--tokenfile=/a", "x--token <redacted>"},
      {"single hyphen not cut", "-token abc", "-token abc"},
      {"capitals not cut", "--TOKEN abc", "--TOKEN abc"},
      {"option inside a token is hidden with it", tokenOf(20) + "--token" + std::string(20, 'a'),
       "<token-redacted>"},
      {"plain line unchanged", std::string("a\rb\0c\xFF\xFE", 7),
       std::string("a\rb\0c\xFF\xFE", 7)},
      {"empty line", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(c.line), c.want);
  }
}

}  // namespace
}  // namespace cfs
