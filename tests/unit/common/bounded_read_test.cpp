/*
 * Checks that a bounded read hands out the bytes up to its bound and tells why it stopped: at the
 * end of the file, at the bound or on a failure. A table of sizes goes through a regular file and
 * through a pipe of the same content, and both must agree. Further tests read an endless device,
 * paths that cannot be read, and a file in steps smaller than the bound.
 */
#include "common/bounded_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/file_read.hpp"
#include "support/filled_pipe.hpp"
#include "support/temp_dir.hpp"

namespace cfs {
namespace {

struct PrefixCase {
  std::string_view name;
  std::size_t fileBytes, bound;
  std::size_t wantBytes;
  ReadEnd wantEnd;
};

// A file that just fills the bound counts as ended, so the read has to look one byte further: 8
// bytes under a bound of 8 give FileEnd, while 9 bytes give the same 8 with Bound.
constexpr PrefixCase kPrefixCases[] = {
    {"empty file", 0, 8, 0, ReadEnd::FileEnd},
    {"below the bound", 5, 8, 5, ReadEnd::FileEnd},
    {"exactly at the bound", 8, 8, 8, ReadEnd::FileEnd},
    {"one byte over", 9, 8, 8, ReadEnd::Bound},
    {"far over", 50000, 8, 8, ReadEnd::Bound},
    {"bound of nothing, empty file", 0, 0, 0, ReadEnd::FileEnd},
    {"bound of nothing, one byte", 1, 0, 0, ReadEnd::Bound},
};

// The letters change from byte to byte, so a prefix that starts late or skips a byte compares
// unequal. A shorter result is also the start of a longer one: 7 bytes give abcdefg.
std::string numbered(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>('a' + i % 26));
  return out;
}

TEST(ReadFilePrefix, ReadsUpToTheBoundAndTellsWhetherTheFileGoesOn) {
  testing::TempDir dir;
  for (const PrefixCase& c : kPrefixCases) {
    SCOPED_TRACE(c.name);
    const std::string content = numbered(c.fileBytes);
    const FilePrefix file = readFilePrefix(dir.write("data", content), c.bound);
    EXPECT_EQ(file.bytes, content.substr(0, c.wantBytes));
    EXPECT_EQ(file.end, c.wantEnd);
    // A pipe has no size to go by: the same must come of reading it.
    const testing::FilledPipe pipe(content);
    ASSERT_TRUE(pipe.ok());
    const FilePrefix piped = readFilePrefix(pipe.path(), c.bound);
    EXPECT_EQ(piped.bytes, file.bytes);
    EXPECT_EQ(piped.end, c.wantEnd);
  }
}

TEST(ReadFilePrefix, StopsAtTheBoundOfAFileThatNeverEnds) {
  const FilePrefix zeros = readFilePrefix("/dev/zero", 4096);
  EXPECT_EQ(zeros.bytes, std::string(4096, '\0'));
  EXPECT_EQ(zeros.end, ReadEnd::Bound);
}

TEST(ReadFilePrefix, FailsForWhatCannotBeRead) {
  testing::TempDir dir;
  for (const std::string& path : {dir.file("missing"), dir.makeDir("folder"), std::string()}) {
    SCOPED_TRACE(path);
    const FilePrefix file = readFilePrefix(path, 16);
    EXPECT_EQ(file.bytes, "");
    EXPECT_EQ(file.end, ReadEnd::Failed);
  }
}

TEST(BoundedReader, HandsOutNoMoreThanTheBoundInSmallSteps) {
  testing::TempDir dir;
  const UniqueFd file = openForReading(dir.write("data", numbered(10)));
  ASSERT_TRUE(file.valid());
  // The bound of 7 is no multiple of the 3-byte step, so the last step has to be cut short, as in
  // 3, 3 and 1.
  BoundedReader reader(file.get(), 7);
  std::string read;
  char step[3];
  while (const std::size_t got = reader.read(step, sizeof step)) read.append(step, got);
  EXPECT_EQ(read, numbered(7));
  EXPECT_EQ(reader.end(), ReadEnd::Bound);
  // Over is over: no further read hands out a byte.
  EXPECT_EQ(reader.read(step, sizeof step), 0u);
  EXPECT_EQ(reader.end(), ReadEnd::Bound);
}

}  // namespace
}  // namespace cfs
