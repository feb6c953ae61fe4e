#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cfs::http {
namespace {

using namespace std::string_view_literals;

struct Case {
  std::string_view name, body, want;
};

constexpr Case kCases[] = {
    {"doctype in lower case", "<!doctype html><html>", "text/html; charset=utf-8"},
    {"doctype in upper case", "<!DOCTYPE HTML>", "text/html; charset=utf-8"},
    {"doctype followed by a blank", "<!DocType Html lang>", "text/html; charset=utf-8"},
    {"doctype needs a terminator", "<!doctype htmlx>", "text/plain; charset=utf-8"},
    {"doctype cut short", "<!doctype html", "text/plain; charset=utf-8"},
    {"doctype only at the start", " <!doctype html>", "text/plain; charset=utf-8"},
    {"other tags are text", "<html><p class=a>", "text/plain; charset=utf-8"},
    {"utf-8 mark", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
    {"json is text", "{\"a\":1}\n", "text/plain; charset=utf-8"},
    {"utf-8 text", "caf\xC3\xA9\r\n", "text/plain; charset=utf-8"},
    {"escape byte is text", "\x1B[0m", "text/plain; charset=utf-8"},
    {"NUL is binary", "a\x00"sv, "application/octet-stream"},
    {"vertical tab is binary", "a\x0B", "application/octet-stream"},
    {"png is binary", "\x89PNG\r\n\x1A\n....", "application/octet-stream"},
    {"utf-16 is binary", "\xFE\xFF\x00h"sv, "application/octet-stream"},
};

TEST(Sniff, DetectsTheMediaTypeFromTheFirstBytes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniffContentType(c.body), c.want);
  }
}

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
  // The NUL at index 512 is the first byte outside the window and changes nothing. At index 511,
  // the last byte inside, it makes the body binary.
  std::string body(512, 'a');
  body.push_back('\0');
  EXPECT_EQ(sniffContentType(body), "text/plain; charset=utf-8");
  body[511] = '\0';
  EXPECT_EQ(sniffContentType(body), "application/octet-stream");
}

}  // namespace
}  // namespace cfs::http
