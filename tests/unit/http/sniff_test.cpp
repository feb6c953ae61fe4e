/*
 * Checks the media type guessed from the start of a body. Markup, byte order marks and binary
 * signatures decide where they match. Otherwise a control byte that text does not use makes the
 * body binary, and what remains is plain text.
 */
#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cfs::http {
namespace {

using namespace std::string_view_literals;

struct Case {
  std::string_view name, body, want;
};

// The sv suffix keeps the bytes from a NUL onward; without it "a\x00" would shrink to "a" and
// count as text. A tag has to be followed by a blank or ">": <pre> starts like <p, but r comes
// next, and <html ends too early, so both stay plain text.
constexpr Case kCases[] = {
    {"doctype in lower case", "<!doctype html><html>", "text/html; charset=utf-8"},
    {"white space before a tag", " \t\n\x0c\r<HtMl>", "text/html; charset=utf-8"},
    {"tag followed by a blank", "<p class=a>", "text/html; charset=utf-8"},
    {"comment", "<!-- x -->", "text/html; charset=utf-8"},
    {"tag needs a terminator", "<pre>", "text/plain; charset=utf-8"},
    {"tag cut short", "<html", "text/plain; charset=utf-8"},
    {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"pdf", "%PDF-1.7", "application/pdf"},
    {"utf-16be mark", "\xFE\xFF\x00h"sv, "text/plain; charset=utf-16be"},
    {"utf-16le mark", "\xFF\xFEh\x00"sv, "text/plain; charset=utf-16le"},
    {"utf-8 mark", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
    {"png", "\x89PNG\r\n\x1A\n....", "image/png"},
    {"gzip", "\x1F\x8B\x08\x00", "application/x-gzip"},
    {"wasm", "\x00\x61sm\x01\x00\x00\x00"sv, "application/wasm"},
    {"mp4", "\x00\x00\x00\x18\x66typmp42\x00\x00\x00\x00mp42isom"sv, "video/mp4"},
    {"json is text", "{\"a\":1}\n", "text/plain; charset=utf-8"},
    {"utf-8 text", "caf\xC3\xA9\r\n", "text/plain; charset=utf-8"},
    {"escape byte is text", "\x1B[0m", "text/plain; charset=utf-8"},
    {"NUL is binary", "a\x00"sv, "application/octet-stream"},
    {"vertical tab is binary", "a\x0B", "application/octet-stream"},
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
