/*
 * Checks the two trims: one takes ASCII and Unicode space off both ends, the other takes off the
 * bytes a predicate names. Inner bytes stay, and input made up only of what is trimmed becomes
 * empty.
 */
#include "common/trim.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cfs {
namespace {

using namespace std::string_literals;

TEST(Trim, RemovesAsciiAndUnicodeSpaceFromBothEnds) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Space beyond ASCII must match as a whole UTF-8 sequence: E3 80 80 is trimmed, but its first
  // two bytes alone stay. U+200A is the last of its run of spaces, so U+200B stays. The s suffix
  // in the NUL row keeps the length, which a plain literal would lose at its first NUL.
  const Case cases[] = {
      {"plain", "1234", "1234"},
      {"line feed", "1234\n", "1234"},
      {"crlf and tabs", "\t 1234\t\r\n", "1234"},
      {"vertical tab and form feed", "\v\f12\f\v", "12"},
      {"inner space stays", " a b ", "a b"},
      {"only space", " \t\r\n", ""},
      {"empty", "", ""},
      {"NEL",
       "\xC2\x85"
       "x"
       "\xC2\x85",
       "x"},
      {"NBSP", "\xC2\xA0x\xC2\xA0", "x"},
      {"ogham space", "\xE1\x9A\x80x", "x"},
      {"en quad to hair space", "\xE2\x80\x80x\xE2\x80\x8A", "x"},
      {"zero width space stays", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"narrow nbsp, math space, ideographic", "\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},
      {"invalid byte stops the trim", "\xFF x \xFF", "\xFF x \xFF"},
      {"cut-off space sequence is not space", "x\xE3\x80", "x\xE3\x80"},
      {"invalid byte after space", " \xC2 x", "\xC2 x"},
      {"NUL is not space", "\0x\0"s, "\0x\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

TEST(Trim, RemovesTheNamedBytesFromBothEndsOnly) {
  // Only the predicate decides, so the blank in the last case stays and shields the dash behind
  // it.
  const auto isDash = [](char c) { return c == '-'; };
  EXPECT_EQ(trimBytes("--a-b--", isDash), "a-b");
  EXPECT_EQ(trimBytes("a-", isDash), "a");
  EXPECT_EQ(trimBytes("---", isDash), "");
  EXPECT_EQ(trimBytes(" -a", isDash), " -a");
}

}  // namespace
}  // namespace cfs
