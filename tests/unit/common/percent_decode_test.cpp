/*
 * Checks percent-decoding of whole texts and of single escapes. One table drives three functions,
 * so the two readings of "+" and the validity check are held to the same inputs. A malformed
 * escape refuses the whole text instead of passing through as it stands.
 */
#include "common/percent_decode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace cfs {
namespace {

using namespace std::string_literals;

struct Case {
  std::string_view name, text;
  std::optional<std::string> path, form;  // decoded with "+" as itself, and as a blank
};

// Decoding is a single pass: "%2541" turns "%25" into "%" and leaves "41" alone, giving "%41" and
// not "A". The s suffix keeps the NUL in the expected string, which would otherwise end at it.
const Case kCases[] = {
    {"no escapes", "/logs", "/logs", "/logs"},
    {"empty", "", "", ""},
    {"upper- and lower-case digits", "%4A%4a", "JJ", "JJ"},
    {"escaped slash", "a%2Fb", "a/b", "a/b"},
    {"NUL and the highest byte", "%00%FF", "\0\xFF"s, "\0\xFF"s},
    {"escapes side by side", "%25%32%35", "%25", "%25"},
    {"decoded percent starts nothing", "%2541", "%41", "%41"},
    {"plus", "a+b", "a+b", "a b"},
    {"escaped plus", "%2B", "+", "+"},
    {"escaped blank", "%20", " ", " "},
    {"percent at the end", "a%", std::nullopt, std::nullopt},
    {"one digit", "%4", std::nullopt, std::nullopt},
    {"one digit before text", "%4x", std::nullopt, std::nullopt},
    {"no digits", "%zz", std::nullopt, std::nullopt},
    {"sign is no digit", "%+1", std::nullopt, std::nullopt},
    {"good escape then a bad one", "%41%g1", std::nullopt, std::nullopt},
};

TEST(PercentDecode, DecodesEscapesAndReadsPlusByTheForm) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percentDecode(c.text), c.path);
    EXPECT_EQ(percentDecode(c.text, PlusSign::Blank), c.form);
    // The check has to agree with the decoder: true exactly when decoding gives a result.
    EXPECT_EQ(escapesValid(c.text), c.path.has_value());
  }
}

TEST(PercentDecode, ReadsOneEscapeWithoutLookingPastTheText) {
  constexpr std::string_view kText = "x%41%4";
  EXPECT_EQ(escapedByteAt(kText, 1), 'A');
  EXPECT_EQ(escapedByteAt(kText, 0), -1);
  EXPECT_EQ(escapedByteAt(kText, 4), -1);
  // The view ends after "x%4", but the "1" still lies right behind it in memory, so a read past
  // the end would wrongly give 'A'.
  EXPECT_EQ(escapedByteAt(kText.substr(0, 3), 1), -1);
  EXPECT_EQ(escapedByteAt(kText, kText.size()), -1);
}

}  // namespace
}  // namespace cfs
