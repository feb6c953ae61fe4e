#include "web/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "support/documents.hpp"
#include "support/escape_within_cases.hpp"
#include "support/status_fixture.hpp"

namespace cfs {
namespace {

using namespace std::string_view_literals;

// `text` as the documents write a string: its characters between the quotes.
std::string jsonString(std::string_view text) {
  std::string out(1, '"');
  appendJsonCharsWithin(out, text, 0, std::string::npos);
  out += '"';
  return out;
}

// `text` in double quotes, as a JSON string is written.
std::string quoted(std::string_view text) {
  std::string out(1, '"');
  out += text;
  out += '"';
  return out;
}

struct Case {
  std::string_view name;
  std::string_view input;
  std::string_view want;  // without the surrounding quotation marks
};

const Case kStrings[] = {
    // Escaped bytes and characters.
    {"quotation mark", "say \"hi\"", "say \\\"hi\\\""},
    {"backslash", "a\\b", "a\\\\b"},
    {"backspace", "\b", "\\b"},
    {"tab", "a\tb", "a\\tb"},
    {"line feed", "one\ntwo", "one\\ntwo"},
    {"form feed", "\f", "\\f"},
    {"carriage return", "a\r\n", "a\\r\\n"},
    {"NUL", "\0"sv, "\\u0000"},
    {"vertical tab", "\v", "\\u000b"},
    {"terminal escape", "\x1B[31mred", "\\u001b[31mred"},
    {"unit separator", "\x1F", "\\u001f"},
    {"markup characters", "a<b>&c/d", "a\\u003cb\\u003e\\u0026c/d"},
    {"redacted token", "x <token-redacted> y", "x \\u003ctoken-redacted\\u003e y"},
    {"cut at the option", "run --token <redacted>", "run --token \\u003credacted\\u003e"},
    {"line separator", "a\xE2\x80\xA8z", "a\\u2028z"},
    {"paragraph separator", "a\xE2\x80\xA9z", "a\\u2029z"},
    // Characters that stand as they are.
    {"blank, slash, apostrophe", "it's a/b", "it's a/b"},
    {"delete", "\x7F", "\x7F"},
    {"Chinese", "未配置", "未配置"},
    {"genuine replacement character", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    {"neighbour of the separators", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
    {"smallest two-byte", "\xC2\x80", "\xC2\x80"},
    {"smallest three-byte", "\xE0\xA0\x80", "\xE0\xA0\x80"},
    {"last before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
    {"first after the surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
    {"smallest four-byte", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
    {"emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"empty", "", ""},
    // Each byte of invalid UTF-8 replaced on its own.
    {"byte 0xFF",
     "a\xFF"
     "b",
     "a\\ufffdb"},
    {"lone continuation byte", "\x80", "\\ufffd"},
    {"overlong two-byte slash", "\xC0\xAF", "\\ufffd\\ufffd"},
    {"overlong two-byte C1", "\xC1\xBF", "\\ufffd\\ufffd"},
    {"overlong three-byte", "\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},
    {"overlong four-byte", "\xF0\x80\x80\xAF", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"high surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
    {"low surrogate", "\xED\xBF\xBF", "\\ufffd\\ufffd\\ufffd"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"lead byte F5", "\xF5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"three-byte cut off at the end", "ok\xE4\xB8", "ok\\ufffd\\ufffd"},
    {"three-byte cut off before ASCII",
     "\xE4\xB8"
     "x",
     "\\ufffd\\ufffdx"},
    {"four-byte cut off before ASCII",
     "\xF0\x9F\x98"
     "a",
     "\\ufffd\\ufffd\\ufffda"},
    {"separator cut off", "\xE2\x80", "\\ufffd\\ufffd"},
    {"lead byte before a valid character", "\xE4未", "\\ufffd未"},
    {"invalid byte before an escape", "\xFF<", "\\ufffd\\u003c"},
};

TEST(JsonString, WritesEveryTextByTheEscapeTable) {
  for (const Case& c : kStrings) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonString(c.input), quoted(c.want));
  }
}

// What each ASCII byte becomes inside a JSON string, by its value, eight to a row from 0x00.
constexpr std::string_view kAsciiForms[128] = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
    " ",       "!",       "\\\"",    "#",       "$",       "%",       "\\u0026", "'",
    "(",       ")",       "*",       "+",       ",",       "-",       ".",       "/",
    "0",       "1",       "2",       "3",       "4",       "5",       "6",       "7",
    "8",       "9",       ":",       ";",       "\\u003c", "=",       "\\u003e", "?",
    "@",       "A",       "B",       "C",       "D",       "E",       "F",       "G",
    "H",       "I",       "J",       "K",       "L",       "M",       "N",       "O",
    "P",       "Q",       "R",       "S",       "T",       "U",       "V",       "W",
    "X",       "Y",       "Z",       "[",       "\\\\",    "]",       "^",       "_",
    "`",       "a",       "b",       "c",       "d",       "e",       "f",       "g",
    "h",       "i",       "j",       "k",       "l",       "m",       "n",       "o",
    "p",       "q",       "r",       "s",       "t",       "u",       "v",       "w",
    "x",       "y",       "z",       "{",       "|",       "}",       "~",       "\x7F",
};

TEST(JsonString, WritesEachAsciiByteInItsForm) {
  std::string every;
  std::string everyWant;
  for (int b = 0; b < 128; ++b) {
    SCOPED_TRACE(b);
    const char byte = static_cast<char>(b);
    EXPECT_EQ(jsonString(std::string_view(&byte, 1)), quoted(kAsciiForms[b]));
    every.push_back(byte);
    everyWant += kAsciiForms[b];
  }
  // All in one text, plain stretches and escapes of every length follow each other.
  EXPECT_EQ(jsonString(every), "\"" + everyWant + "\"");
}

TEST(JsonString, ReplacesEveryByteFrom0x80AloneOrInARow) {
  std::string every;
  std::string everyWant;
  // The counter is an int because a signed char cannot hold these values. Ascending order matters
  // for the joined text: 0x80 to 0xBF come first with no lead byte before them, and from 0xC0 on
  // the next byte is again 0xC1 or higher, so no valid pair arises.
  for (int b = 0x80; b < 0x100; ++b) {
    SCOPED_TRACE(b);
    const char byte = static_cast<char>(b);
    EXPECT_EQ(jsonString(std::string_view(&byte, 1)), "\"\\ufffd\"");
    every.push_back(byte);
    everyWant += "\\ufffd";
  }
  // In ascending order no lead byte is followed by a continuation byte: none of them is valid.
  EXPECT_EQ(jsonString(every), "\"" + everyWant + "\"");
}

TEST(JsonString, AppendsToWhatIsAlreadyThere) {
  std::string out = "[";
  appendJsonCharsWithin(out, "a", 0, std::string::npos);
  EXPECT_EQ(out, "[a");
}

// Writing within a limit: a step that does not fit whole is left for the next call.
TEST(JsonString, StopsBeforeWhatDoesNotFitTheLimit) {
  const cfs::testing::EscapeWithinCase cases[] = {
      {"plain run cut at the limit", "abcdef", 0, 3, "abc", 3},
      {"escape one byte short", "ab<", 0, 7, "ab", 2},
      {"escape that just fits", "ab<", 0, 8, "ab\\u003c", 3},
      {"character one byte short", "a未", 0, 3, "a", 1},
      {"character that just fits", "a未", 0, 4, "a未", 4},
      {"separator one byte short", "a\xE2\x80\xA8", 0, 6, "a", 1},
      {"separator that just fits", "a\xE2\x80\xA8", 0, 7, "a\\u2028", 4},
      {"invalid bytes replaced one by one", "\xFF\xFF", 0, 11, "\\ufffd", 1},
      {"resumed where it stopped", "ab<", 2, 6, "\\u003c", 3},
  };
  cfs::testing::expectEscapedWithin(
      cases, [](std::string& out, std::string_view text, std::size_t from, std::size_t limit) {
        // The returned offset is what a caller passes as from in its next call. This function
        // writes no quotation marks, so pieces from several calls can be joined.
        return appendJsonCharsWithin(out, text, from, limit);
      });
}

Status emptyPackageStatus() {
  // Fields not set below keep their defaults, which the encoded body shows as empty strings, false
  // and an empty list.
  Status status;
  status.Now = "2025-01-02 03:04:05";
  status.Detail = "未配置";
  status.Metrics = "127.0.0.1:20002";
  return status;
}

TEST(EncodeJson, WritesTheEmptyPackageIn194Bytes) {
  const std::string body = testing::jsonText(emptyPackageStatus());
  EXPECT_EQ(body,
            "{\"now\":\"2025-01-02 03:04:05\",\"version\":\"\",\"configured\":false,"
            "\"running\":false,\"pid\":\"\",\"detail\":\"未配置\",\"cloudflared_version\":\"\","
            "\"registered\":false,\"metrics\":\"127.0.0.1:20002\",\"last_log\":[]}\n");
  EXPECT_EQ(body.size(), 194u);
  EXPECT_EQ(std::count(body.begin(), body.end(), ' '), 1);
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 1);
}

TEST(EncodeJson, WritesAllTenMembersInOrder) {
  Status status = cfs::testing::runningStatus();
  status.Now = "2025-06-30 23:59:59";
  status.Version = "2024.8.2\nbuilt <ci>";
  status.Metrics = "";
  status.LastLog = {"first", "a\tb", "Registered tunnel connection"};
  EXPECT_EQ(testing::jsonText(status),
            "{\"now\":\"2025-06-30 23:59:59\",\"version\":\"2024.8.2\\nbuilt \\u003cci\\u003e\","
            "\"configured\":true,\"running\":true,\"pid\":\"812\","
            "\"detail\":\"Cloudflare Tunnel 运行中\",\"cloudflared_version\":\"2024.8.2\","
            "\"registered\":true,\"metrics\":\"\","
            "\"last_log\":[\"first\",\"a\\tb\",\"Registered tunnel connection\"]}\n");
}

TEST(EncodeJson, WritesAOneLineListWithoutSeparator) {
  Status status = emptyPackageStatus();
  status.LastLog = {"only"};
  const std::string body = testing::jsonText(status);
  EXPECT_TRUE(body.ends_with(",\"last_log\":[\"only\"]}\n")) << body;
}

}  // namespace
}  // namespace cfs
