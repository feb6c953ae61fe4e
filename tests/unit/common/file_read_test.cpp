/*
 * Checks reading through a descriptor and by path against real files in a temporary directory,
 * including the failures a missing file and a directory cause.
 */
#include "common/file_read.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace cfs {
namespace {

TEST(ReadToEnd, ReadsPastEveryReadStep) {
  testing::TempDir dir;
  std::string content;
  // Gives 108,890 bytes: 88,890 digits and 20,000 separators. The NULs among them would cut the
  // content short if it were handled as a C string.
  for (int i = 0; i < 20000; ++i) {
    content += std::to_string(i);
    content.push_back(i % 7 == 0 ? '\0' : '\n');
  }
  const UniqueFd file = openForReading(dir.write("data", content));
  ASSERT_TRUE(file.valid());
  // The prefix shows that readToEnd() appends to the string rather than replacing it.
  std::string read = "kept:";
  EXPECT_TRUE(readToEnd(file.get(), read));
  EXPECT_EQ(read, "kept:" + content);
}

TEST(ReadToEnd, ReportsAReadError) {
  testing::TempDir dir;
  // A directory can be opened for reading, but read() on it fails, which gives a valid descriptor
  // with a read error.
  const UniqueFd folder = openForReading(dir.makeDir("folder"));
  ASSERT_TRUE(folder.valid());
  std::string read;
  EXPECT_FALSE(readToEnd(folder.get(), read));
  EXPECT_TRUE(read.empty());
}

TEST(ReadWholeFile, GivesTheContentOrNothing) {
  testing::TempDir dir;
  const std::string content("a\0b\n", 4);
  EXPECT_EQ(readWholeFile(dir.write("data", content)), content);
  // An empty file, a missing one and a directory give the same empty string, so a caller cannot
  // tell them apart.
  EXPECT_EQ(readWholeFile(dir.write("empty", "")), "");
  EXPECT_EQ(readWholeFile(dir.file("missing")), "");
  EXPECT_EQ(readWholeFile(dir.makeDir("folder")), "");
}

TEST(OpenForReading, IsInvalidForAMissingFile) {
  testing::TempDir dir;
  EXPECT_FALSE(openForReading(dir.file("missing")).valid());
}

}  // namespace
}  // namespace cfs
