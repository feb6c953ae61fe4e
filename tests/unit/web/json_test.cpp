#include "web/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace cfs {
namespace {

using namespace std::string_view_literals;

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

struct Case {
  std::string_view name;
  std::string_view input;
  std::string_view want;  // without the surrounding quotation marks
};

TEST(JsonString, EscapesEveryRowOfTheTable) {
  const Case cases[] = {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonString(c.input), "\"" + std::string(c.want) + "\"");
  }
}

TEST(JsonString, ReplacesEachByteOfInvalidUtf8OnItsOwn) {
  const Case cases[] = {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonString(c.input), "\"" + std::string(c.want) + "\"");
  }
}

TEST(JsonString, GivesEveryLoneByteItsForm) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const char byte = static_cast<char>(b);
    const std::string got = jsonString(std::string_view(&byte, 1));
    if (b >= 0x80) {
      EXPECT_EQ(got, "\"\\ufffd\"");
    } else if (b < 0x20 || byte == '"' || byte == '\\' || byte == '<' || byte == '>' ||
               byte == '&') {
      EXPECT_EQ(got[1], '\\');
    } else {
      EXPECT_EQ(got, "\"" + std::string(1, byte) + "\"");
    }
  }
}

TEST(JsonString, AppendsToWhatIsAlreadyThere) {
  std::string out = "[";
  appendJsonString(out, "a");
  EXPECT_EQ(out, "[\"a\"");
}

Status emptyPackageStatus() {
  Status status;
  status.Now = "2025-01-02 03:04:05";
  status.Detail = "未配置";
  status.Metrics = "127.0.0.1:20002";
  return status;
}

TEST(EncodeJson, WritesTheEmptyPackageIn194Bytes) {
  const std::string body = encodeJson(emptyPackageStatus());
  EXPECT_EQ(body,
            "{\"now\":\"2025-01-02 03:04:05\",\"version\":\"\",\"configured\":false,"
            "\"running\":false,\"pid\":\"\",\"detail\":\"未配置\",\"cloudflared_version\":\"\","
            "\"registered\":false,\"metrics\":\"127.0.0.1:20002\",\"last_log\":[]}\n");
  EXPECT_EQ(body.size(), 194u);
  EXPECT_EQ(std::count(body.begin(), body.end(), ' '), 1);
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 1);
}

TEST(EncodeJson, WritesAllTenMembersInOrder) {
  Status status;
  status.Now = "2025-06-30 23:59:59";
  status.Version = "2024.8.2\nbuilt <ci>";
  status.Configured = true;
  status.Running = true;
  status.PID = "812";
  status.Detail = "Cloudflare Tunnel 运行中";
  status.CloudflaredVersion = "2024.8.2";
  status.Registered = true;
  status.Metrics = "";
  status.LastLog = {"first", "a\tb", "Registered tunnel connection"};
  EXPECT_EQ(encodeJson(status),
            "{\"now\":\"2025-06-30 23:59:59\",\"version\":\"2024.8.2\\nbuilt \\u003cci\\u003e\","
            "\"configured\":true,\"running\":true,\"pid\":\"812\","
            "\"detail\":\"Cloudflare Tunnel 运行中\",\"cloudflared_version\":\"2024.8.2\","
            "\"registered\":true,\"metrics\":\"\","
            "\"last_log\":[\"first\",\"a\\tb\",\"Registered tunnel connection\"]}\n");
}

TEST(EncodeJson, WritesAOneLineListWithoutSeparator) {
  Status status = emptyPackageStatus();
  status.LastLog = {"only"};
  const std::string body = encodeJson(status);
  EXPECT_TRUE(body.ends_with(",\"last_log\":[\"only\"]}\n")) << body;
}

}  // namespace
}  // namespace cfs
