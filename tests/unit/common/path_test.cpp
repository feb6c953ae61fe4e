/*
 * Pins three functions that work on the text of a path alone: cleaning, joining and taking the
 * parent. No row needs a file to exist.
 */
#include "common/path.hpp"

#include <gtest/gtest.h>

namespace cfs {
namespace {

TEST(Path, CleansLexically) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Each ".." cancels the name before it. What is left over stays in a relative path, so
  // "a/b/../../../c" gives "../c", but vanishes at the root, so "/../a" gives "/a". "..." is an
  // ordinary name.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"./a", "a"},
      {"a/./b", "a/b"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/x/../logs", "/logs"},
      {"/logs/.", "/logs"},
      {"abc/def/../ghi", "abc/ghi"},
      {"..", ".."},
      {"a/b/../../../c", "../c"},
      {"/a/./b/", "/a/b"},
      {"...", "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(Path, JoinsSkippingLeadingEmptyElements) {
  EXPECT_EQ(joinPath({".", "app/bin/cloudflared"}), "app/bin/cloudflared");
  EXPECT_EQ(joinPath({"/opt/app/", "app/.env"}), "/opt/app/app/.env");
  EXPECT_EQ(joinPath({"", "app/.env"}), "app/.env");
  // With nothing to join the result stays empty, unlike cleanPath(""), which gives ".".
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({"a", "", "b"}), "a/b");
  EXPECT_EQ(joinPath({"/", "config/secrets.env"}), "/config/secrets.env");
}

TEST(Path, ParentDirectory) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The text behind the last slash is what goes: "/opt/pkg/" has nothing there and loses just the
  // slash, giving "/opt/pkg" and not "/opt".
  const Case cases[] = {
      {"/opt/pkg", "/opt"}, {"/opt/pkg/", "/opt/pkg"},
      {"/", "/"},           {"pkg", "."},
      {".", "."},           {"", "."},
      {"a/b", "a"},         {"/opt", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parentDir(c.in), c.want);
  }
}

}  // namespace
}  // namespace cfs
