/*
 * Looks names up with findHeader in a list that holds one name twice, in two spellings, and in an
 * empty list, where a null pointer means no such field.
 */
#include "http/header.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace cfs::http {
namespace {

TEST(FindHeader, FindsTheFirstFieldOfANameInAnyCase) {
  const std::vector<Header> headers = {
      {"Host", "a"}, {"X-Twice", "first"}, {"x-twice", "second"}, {"Content-Length", "0"}};
  ASSERT_NE(findHeader(headers, "host"), nullptr);
  EXPECT_EQ(*findHeader(headers, "host"), "a");
  EXPECT_EQ(*findHeader(headers, "X-TWICE"), "first");
  // One character short, then one too many: a match on a common prefix would fail here.
  EXPECT_EQ(findHeader(headers, "Content-Lengt"), nullptr);
  EXPECT_EQ(findHeader(headers, "Content-Length-"), nullptr);
  EXPECT_EQ(findHeader({}, "Host"), nullptr);
}

}  // namespace
}  // namespace cfs::http
