#include "status/tail.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include "support/filled_pipe.hpp"
#include "support/last_lines.hpp"
#include "support/temp_dir.hpp"

namespace cfs {
namespace {

using namespace std::string_view_literals;
// The whole-text reference, as the list the tail gives.
LineList referenceLines(std::string_view content, long long n) {
  LineList lines;
  for (const std::string& line : testing::lastLines(content, n)) lines.push_back(line);
  return lines;
}

LineList redacted(const LineList& lines) {
  LineList out;
  for (const std::string_view line : lines) out.push_back(redact(line));
  return out;
}

struct ByteCase {
  std::string_view name, bytes;
  long long n;
  LineList want;
};

// A plain literal is measured up to its first NUL, so the NUL row needs sv for its bytes and a
// length of 3 for its wanted line. No row holds a token, so the same list serves the reference,
// which does not redact, and the tail, which does.
const ByteCase kByteCases[] = {
    {"CR LF ends a line, lone CR stays", "a\r\nb\rc\n", 10, {"a", "b\rc"}},
    {"CR CR LF keeps one CR", "a\r\r\n", 10, {"a\r"}},
    {"final LF", "a\nb\n", 10, {"a", "b"}},
    {"no final LF", "a\nb", 10, {"a", "b"}},
    {"two final LFs give an empty line", "a\nb\n\n", 10, {"a", "b", ""}},
    {"empty file", "", 10, {}},
    {"one LF", "\n", 10, {""}},
    {"two CR LF", "\r\n\r\n", 10, {"", ""}},
    {"lone CR at the end", "a\nb\r", 10, {"a", "b\r"}},
    {"last three of five", "1\n2\n3\n4\n5\n", 3, {"3", "4", "5"}},
    {"last three of five without final LF", "1\n2\n3\n4\n5", 3, {"3", "4", "5"}},
    {"n of one", "1\r\n2\r\n", 1, {"2"}},
    {"n zero", "1\n2\n", 0, {}},
    {"n negative", "1\n2\n", -1, {}},
    {"NUL bytes stay", "a\0b\n"sv, 10, {std::string("a\0b", 3)}},
};

TEST(WholeTextReference, SplitsTextByTheWholeFileRules) {
  for (const ByteCase& c : kByteCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(referenceLines(c.bytes, c.n), c.want);
  }
}

TEST(TailRedacted, ReadsFilesByTheWholeFileRules) {
  testing::TempDir dir;
  for (const ByteCase& c : kByteCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("run.log", c.bytes);
    EXPECT_EQ(tailRedacted(path, c.n), c.want);
    // With blocks of 1 byte a CR and its LF lie in separate blocks, so the pair must be recognised
    // across a border; 2 and 3 move the borders elsewhere.
    for (const std::size_t block : {1, 2, 3}) {
      SCOPED_TRACE(block);
      EXPECT_EQ(tailRedactedWithBlock(path, c.n, block), c.want);
    }
    // A file without a size is read forward, to its end.
    const testing::FilledPipe pipe(c.bytes);
    ASSERT_TRUE(pipe.ok());
    EXPECT_EQ(tailRedacted(pipe.path(), c.n), c.want);
  }
}

TEST(TailRedacted, RedactsKeptLines) {
  testing::TempDir dir;
  const std::string token = "eyJ" + std::string(45, 'k');
  const std::string path =
      dir.write("run.log", "old " + token + "\nrun --token abc\r\nid " + token + " ok\n");
  // Asking for 2 drops the first line, token included. The CR before the second LF goes with the
  // line end, abc is hidden because it follows --token, and the 48 characters starting with eyJ
  // are hidden with no option before them.
  EXPECT_EQ(tailRedacted(path, 2), (LineList{"run --token <redacted>", "id <token-redacted> ok"}));
}

TEST(TailRedacted, GivesAnEmptyListForWhatCannotBeRead) {
  testing::TempDir dir;
  EXPECT_TRUE(tailRedacted(dir.file("missing.log"), 10).empty());
  EXPECT_TRUE(tailRedacted(dir.makeDir("folder"), 10).empty());
  EXPECT_TRUE(tailRedacted("", 10).empty());
}

TEST(TailRedacted, ReadsFilesWithoutASizeToTheirEnd) {
  // /proc reports size 0 for cmdline; its content must still come back whole.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(tailRedacted("/proc/self/cmdline", 5), redacted(referenceLines(content, 5)));
}

TEST(TailRedacted, ReadsTheEndOfALogPastFourGibibytes) {
  // Offsets past 2 and 4 GiB: a 32-bit build with a 32-bit off_t cannot even open such a log, and
  // would show it as empty. Mostly a hole, the file takes no disk space.
  testing::TempDir dir;
  const std::string path = dir.write("run.log", "");
  std::error_code error;
  // The shift is done in uintmax_t because 5 << 30, or 5368709120, does not fit a 32-bit int.
  std::filesystem::resize_file(path, std::uintmax_t{5} << 30, error);
  if (error) GTEST_SKIP() << "no sparse 5 GiB file here: " << error.message();
  // The temporary stream closes at the end of the statement, so the lines are written before the
  // tail reads. The hole's NUL bytes and "earlier" form one line of over 5 GiB, which n of 2
  // leaves out.
  std::ofstream(path, std::ios::binary | std::ios::app) << "earlier\nlast but one\nlast\n";
  EXPECT_EQ(tailRedacted(path, 2), (LineList{"last but one", "last"}));
}

// Random logs built from the pieces that make line ends hard: CR, LF, CR LF, CR CR LF, empty
// lines, lines longer than a block, and tokens.
std::string randomLog(std::mt19937& random) {
  // Signs of redaction whole, in halves that may meet, and their rare bytes alone.
  static constexpr std::string_view kPieces[] = {"a",    "bc",     " ",    "\r",        "\n",
                                                 "\r\n", "\r\r\n", "\n\n", "--token x", "eyJ",
                                                 "--to", "ken",    "ey",   "J",         "k"};
  return testing::randomLog(random, kPieces, 400);
}

TEST(TailRedacted, MatchesTheWholeFileRulesAtEveryBlockSize) {
  testing::TempDir dir;
  std::mt19937 random(20240611);
  for (int round = 0; round < 80; ++round) {
    const std::string log = randomLog(random);
    const std::string path = dir.write("run.log", log);
    // A log has at most 400 pieces of two line feeds, or 800 lines, so 1000 asks for more than
    // there are.
    for (const long long n : {1LL, 2LL, 3LL, 7LL, 40LL, 1000LL}) {
      const LineList want = redacted(referenceLines(log, n));
      for (const std::size_t block : {1, 2, 3, 7, 64, 65536}) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " n " << n << " block " << block);
        ASSERT_EQ(tailRedactedWithBlock(path, n, block), want);
      }
      SCOPED_TRACE(::testing::Message() << "round " << round << " n " << n << " forward");
      const testing::FilledPipe pipe(log);
      ASSERT_TRUE(pipe.ok());
      ASSERT_EQ(tailRedacted(pipe.path(), n), want);
    }
  }
}

TEST(TailRedacted, ReadsForwardWhenTheReportedSizeOverstatesTheContent) {
  // sysfs reports a page (4096 bytes) for a file of 18.
  const std::string path = "/sys/class/net/lo/address";
  std::ifstream probe(path);
  if (!probe) GTEST_SKIP() << path << " is not there";
  const std::string content((std::istreambuf_iterator<char>(probe)), {});
  for (const std::size_t block : {std::size_t{1}, std::size_t{7}, kTailBlockBytes}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(tailRedactedWithBlock(path, 5, block), referenceLines(content, 5));
    // Two empty lists would pass the comparison above, and an empty list is what reading back from
    // offset 4096 could give for 18 bytes.
    EXPECT_FALSE(tailRedactedWithBlock(path, 5, block).empty());
  }
}

}  // namespace
}  // namespace cfs
