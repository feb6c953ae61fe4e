/*
 * Table-driven checks of how a raw query string becomes a log line count and how one key's value
 * is decoded. Each row goes straight to logLineCount or queryValue, with no request or handler
 * involved. The count rows expect 300 whenever the first usable n is missing, malformed or outside
 * 1 to 1000, so a bad number falls back instead of being clamped. The value rows fix the splitting
 * and decoding rules that such a count depends on.
 */
#include "web/query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace cfs {
namespace {

// The text splits into count + 1 pieces, since each ampersand ends one. With 9999 there are 10000
// pieces and n=5 still counts; one more ampersand gives 300, although n=5 comes first.
std::string nFollowedByAmpersands(std::size_t count) {
  return "n=5" + std::string(count, '&');
}

TEST(LogLineCount, TakesOnlyWellFormedNumbersFromOneToAThousand) {
  struct Case {
    std::string name, query;
    long long want;
  };
  // Decoding comes before number parsing: %2B7 becomes +7 and gives 7, while a raw +7 becomes a
  // blank and 7, which gives 300. A piece with a semicolon or a bad escape is dropped, so a later
  // n can win; an empty n is kept and blocks later ones.
  const Case cases[] = {
      {"no query", "", 300},
      {"smallest", "n=1", 1},
      {"largest", "n=1000", 1000},
      {"above the largest", "n=1001", 300},
      {"zero", "n=0", 300},
      {"negative", "n=-5", 300},
      {"letters", "n=abc", 300},
      {"empty value", "n=", 300},
      {"key without equals sign", "n", 300},
      {"leading zeros", "n=007", 7},
      {"24 zeros then 5", "n=" + std::string(24, '0') + "5", 5},
      {"encoded plus sign", "n=%2B7", 7},
      {"encoded plus sign in lower case", "n=%2b7", 7},
      {"raw plus sign is a blank", "n=+7", 300},
      {"encoded blank before", "n=%207", 300},
      {"encoded blank after", "n=7%20", 300},
      {"sign alone", "n=-", 300},
      {"two signs", "n=--5", 300},
      {"decimal point", "n=5.0", 300},
      {"decimal fraction", "n=1.5", 300},
      {"exponent", "n=1e2", 300},
      {"hexadecimal prefix", "n=0x10", 300},
      {"underscore", "n=1_0", 300},
      {"twenty nines", "n=99999999999999999999", 300},
      {"twenty nines negative", "n=-99999999999999999999", 300},
      {"largest 64-bit value", "n=9223372036854775807", 300},
      {"smallest 64-bit value", "n=-9223372036854775808", 300},
      {"first n wins", "n=5&n=7", 5},
      {"first n wins even when empty", "n=&n=7", 300},
      {"key is case-sensitive", "N=5", 300},
      {"encoded key", "%6E=5", 5},
      {"encoded key in lower case", "%6e=5", 5},
      {"key with a blank", "n+=5", 300},
      {"later equals signs belong to the value", "n=5=6", 300},
      {"other keys first", "x=1&y=&n=12", 12},
      {"piece with semicolon skipped", "n=5;x=1", 300},
      {"only the piece with semicolon skipped", "x=1;y=2&n=5", 5},
      {"bad escape skips its piece", "n=%zz&n=5", 5},
      {"bad escape in the key", "%zn=3&n=4", 4},
      {"cut-off escape", "n=5%", 300},
      {"escape with one digit", "n=5%2", 300},
      {"9999 ampersands", nFollowedByAmpersands(9999), 5},
      {"10000 ampersands", nFollowedByAmpersands(10000), 300},
      {"empty pieces", "a=1&&n=4&", 4},
      {"only ampersands", "&&&", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logLineCount(c.query), c.want);
  }
}

TEST(QueryValue, DecodesTheFirstMatchingPair) {
  struct Case {
    std::string name, query;
    // Keeps an absent key (nullopt) apart from a key that is present without a value (empty
    // string).
    std::optional<std::string> want;
  };
  // The expected value for %ff%00 is built with an explicit length of 2, because a plain literal
  // would end at its zero byte.
  const Case cases[] = {
      {"missing", "a=1&b=2", std::nullopt},
      {"without equals sign", "a&n", ""},
      {"empty value", "n=", ""},
      {"plus and escapes", "n=a+b%41%62%c3%a4", "a bAb\xC3\xA4"},
      {"later equals signs", "n==x=", "=x="},
      {"bytes not checked as UTF-8", "n=%ff%00", std::string("\xFF\0", 2)},
      {"too many ampersands", std::string(10000, '&') + "n=1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(queryValue(c.query, "n"), c.want);
  }
}

TEST(QueryValue, MatchesOtherKeysExactly) {
  // The key must match whole and after decoding: page does not answer for p, and a%20b is found as
  // "a b".
  EXPECT_EQ(queryValue("page=2&p=3", "p"), "3");
  EXPECT_EQ(queryValue("a%20b=1", "a b"), "1");
  EXPECT_EQ(queryValue("ab=1", "a"), std::nullopt);
  EXPECT_EQ(queryValue("a=1", "ab"), std::nullopt);
}

}  // namespace
}  // namespace cfs
