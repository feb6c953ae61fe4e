/*
 * Runs parseTarget over origin, absolute, authority and asterisk forms and checks the escaped
 * path, the decoded path and the raw query it returns. The method takes part, because CONNECT
 * reads a host and port where other methods see a scheme. A target that cannot be read gives an
 * empty optional.
 */
#include "http/target.hpp"

#include <gtest/gtest.h>

namespace cfs::http {
namespace {

// escapedPath keeps the escapes as sent and adds some for unsafe bytes, path is the decoded form,
// and rawQuery stays undecoded, without its question mark.
struct Readable {
  std::string_view name, method, target;
  std::string_view escapedPath, path, rawQuery;
};

// The first question mark splits off the query, so /a#b?c#d gives the path /a#b and the query c#d,
// with the hash turned into %23 in escapedPath alone. Under GET, example.com:443 reads as a scheme
// and a rest without a leading slash; like urn:x/y it is accepted, but with an empty path.
constexpr Readable kReadable[] = {
    {"origin-form", "GET", "/logs", "/logs", "/logs", ""},
    {"query after the first question mark", "GET", "/a?b?c", "/a", "/a", "b?c"},
    {"empty query", "GET", "/a?", "/a", "/a", ""},
    {"hash is no fragment", "GET", "/a#b?c#d", "/a%23b", "/a#b", "c#d"},
    {"escapes kept as sent", "GET", "/%41%2f%7E", "/%41%2f%7E", "/A/~", ""},
    {"plus is no blank", "GET", "/a+b", "/a+b", "/a+b", ""},
    {"allowed punctuation stays", "GET", "/!$&'()*+,;=:@[]-._~", "/!$&'()*+,;=:@[]-._~",
     "/!$&'()*+,;=:@[]-._~", ""},
    {"unsafe bytes escaped, escapes kept", "GET", "/a\"b%20c<\xC3\xA9", "/a%22b%20c%3C%C3%A9",
     "/a\"b c<\xC3\xA9", ""},
    {"asterisk", "OPTIONS", "*", "*", "*", ""},
    {"absolute-form", "GET", "HTTP://user:pw@host:80/a/%62?q", "/a/%62", "/a/b", "q"},
    {"absolute-form without a path", "GET", "http://host?q", "", "", "q"},
    {"absolute-form with an empty authority", "GET", "http:///x", "/x", "/x", ""},
    {"absolute path after a scheme", "GET", "http:/x", "/x", "/x", ""},
    {"rootless absolute URI", "GET", "urn:x/y", "", "", ""},
    {"host and port read as a scheme without CONNECT", "GET", "example.com:443", "", "", ""},
    {"IPv6 host", "GET", "http://[::1]:8080/", "/", "/", ""},
    {"CONNECT authority-form", "CONNECT", "example.com:443", "", "", ""},
    {"CONNECT with a path", "CONNECT", "h:1/p?q", "/p", "/p", "q"},
    {"CONNECT origin-form", "CONNECT", "//logs", "//logs", "//logs", ""},
    {"double slash is a path", "GET", "//host/x", "//host/x", "//host/x", ""},
};

TEST(Target, ReadsEveryForm) {
  for (const Readable& c : kReadable) {
    SCOPED_TRACE(c.name);
    const std::optional<Target> target = parseTarget(c.method, c.target);
    // Ends the test at an unread target, since the lines below look into the optional.
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->escapedPath, c.escapedPath);
    EXPECT_EQ(target->path, c.path);
    EXPECT_EQ(target->rawQuery, c.rawQuery);
  }
}

struct Unreadable {
  std::string_view name, method, target;
};

// /%?% fails on the percent sign before the question mark, not on the one in the query. %41 is a
// well-formed escape, yet a host may not hide a plain ASCII letter behind one.
constexpr Unreadable kUnreadable[] = {
    {"empty", "GET", ""},
    {"relative path", "GET", "logs"},
    {"colon first", "GET", ":x"},
    {"percent without digits", "GET", "/a%"},
    {"percent with one digit", "GET", "/a%4"},
    {"percent with no hex", "GET", "/%g0"},
    {"bad escape in the path before a query", "GET", "/%?%"},
    {"tab", "GET", "/a\tb"},
    {"DEL", "GET", "/\x7f"},
    {"port with letters", "GET", "http://h:x/"},
    {"unclosed IPv6 literal", "GET", "http://[::1/"},
    {"ASCII escaped in a host", "GET", "http://%41/"},
    {"brace in a host", "GET", "http://a{b}/"},
    {"quote in userinfo", "GET", "http://a\"b@h/"},
    {"CONNECT to a bad port", "CONNECT", "h:port"},
};

TEST(Target, RefusesWhatIsNoRequestTarget) {
  for (const Unreadable& c : kUnreadable) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseTarget(c.method, c.target).has_value());
  }
}

// The query is handed on undecoded, so an escape that would refuse a path passes through here as
// sent.
TEST(Target, AcceptsABadEscapeInTheQuery) {
  const std::optional<Target> target = parseTarget("GET", "/a?%zz");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->rawQuery, "%zz");
}

}  // namespace
}  // namespace cfs::http
