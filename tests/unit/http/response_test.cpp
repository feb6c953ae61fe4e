/*
 * Checks a Response by itself, with no router or connection involved. It starts at status 200,
 * stores header fields under a canonical name and finds, replaces and removes them in any letter
 * case.
 */
#include "http/response.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/framing.hpp"
#include "http/request_parser.hpp"

namespace cfs::http {
namespace {

TEST(Response, AnswersOkUnlessTheHandlerSetsAStatus) {
  Response response;
  EXPECT_EQ(response.status(), 200);
  response.setStatus(404);
  EXPECT_EQ(response.status(), 404);
}

TEST(Response, SetHeaderReplacesEveryFieldOfThatName) {
  Response response;
  response.setHeader("x-a", "1");
  response.setHeader("Other", "2");
  response.setHeader("X-A", "3");
  // Three calls leave two fields: X-A took the place of x-a at index 0, still ahead of Other.
  ASSERT_EQ(response.headers().size(), 2u);
  EXPECT_EQ(response.headers()[0].name, "X-A");
  EXPECT_EQ(*response.header("x-A"), "3");
  response.removeHeader("X-a");
  EXPECT_EQ(response.header("X-A"), nullptr);
  EXPECT_EQ(response.headers().size(), 1u);
}

TEST(Response, StoresCanonicalNames) {
  struct Case {
    std::string_view name, want;
  };
  // A blank cannot stand in a field name, so "a b" comes back untouched. Only a hyphen starts a
  // new capital: x_y-z gives X_y-Z.
  for (const Case& c :
       {Case{"content-type", "Content-Type"},
        Case{"X-CONTENT-type-OPTIONS", "X-Content-Type-Options"},
        Case{"www-authenticate", "Www-Authenticate"}, Case{"a b", "a b"}, Case{"x_y-z", "X_y-Z"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonicalHeaderName(c.name), c.want);
  }
}

}  // namespace
}  // namespace cfs::http
