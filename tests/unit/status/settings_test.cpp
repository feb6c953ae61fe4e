/*
 * Checks how settings text becomes a map of keys and values, first for single lines and then for
 * whole files. The line tests call applySettingsLine on a map in memory. The file tests write
 * bytes into a temporary folder and read them back, adding what only a file can show: line ends,
 * the limit on a line's length, the bound on the bytes read, and paths that cannot be read.
 * Reading only chosen keys is compared with a filtered full read.
 */
#include "status/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/filled_pipe.hpp"
#include "support/temp_dir.hpp"

namespace cfs {
namespace {

using namespace std::string_view_literals;

// Starts from an empty map, so an empty result means that the line was skipped.
Settings applied(std::string_view line) {
  Settings settings;
  applySettingsLine(line, settings);
  return settings;
}

TEST(ApplySettingsLine, FollowsTheLineRules) {
  struct Case {
    std::string_view name, line;
    Settings want;
  };
  // The first "=" splits the line, so "KEY=a=b" gives the value "a=b". A key with a blank, a
  // hyphen or a non-ASCII byte drops the whole line instead of being repaired. The value is kept
  // byte for byte, quotes and blanks included, except for CRs at its end.
  const Case cases[] = {
      {"plain pair", "KEY=v", {{"KEY", "v"}}},
      {"export prefix is part of the key", "export KEY=v", {}},
      {"blank before equals", "KEY = v", {}},
      {"tab in key", "K\tEY=v", {}},
      {"quotes stay", "KEY=\"v\"", {{"KEY", "\"v\""}}},
      {"comment line", "#KEY=v", {}},
      {"blank before hash", " #x=y", {}},
      {"empty key", "=v", {}},
      {"hyphen in key", "A-B=v", {}},
      {"leading digit", "1KEY=v", {{"1KEY", "v"}}},
      {"lower case key", "key=v", {{"key", "v"}}},
      {"further equals in value", "KEY=a=b", {{"KEY", "a=b"}}},
      {"empty value is present", "KEY=", {{"KEY", ""}}},
      {"trailing comment kept", "KEY=v # note", {{"KEY", "v # note"}}},
      {"blanks around value kept", "KEY= \tv \t", {{"KEY", " \tv \t"}}},
      {"backslashes kept", "KEY=a\\nb\\", {{"KEY", "a\\nb\\"}}},
      {"every trailing CR removed", "KEY=v\r\r", {{"KEY", "v"}}},
      {"inner CR kept", "KEY=v\rw", {{"KEY", "v\rw"}}},
      {"CR only line", "\r\r", {}},
      {"empty line", "", {}},
      {"no equals", "KEY", {}},
      {"byte-order mark before key", "\xEF\xBB\xBFKEY=v", {}},
      {"non-ASCII letter in key", "K\xC3\x84Y=v", {}},
      {"NUL in key", "K\0Y=v"sv, {}},
      {"NUL in value kept", "KEY=a\0b"sv, {{"KEY", std::string("a\0b", 3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applied(c.line), c.want);
  }
}

TEST(ApplySettingsLine, LaterLineForAKeyWins) {
  Settings settings;
  applySettingsLine("KEY=first", settings);
  applySettingsLine("OTHER=x", settings);
  applySettingsLine("KEY=second", settings);
  // The second KEY line replaces the first value, and the OTHER line between them is left alone.
  EXPECT_EQ(settings, (Settings{{"KEY", "second"}, {"OTHER", "x"}}));
}

class ReadEnv : public ::testing::Test {
 protected:
  // The same file name is used for each call, so a case must be read before the next one is
  // written.
  Settings readBytes(std::string_view bytes) { return readEnv(dir_.write("settings.env", bytes)); }
  testing::TempDir dir_;
};

TEST_F(ReadEnv, ReadsFilesByTheLineRules) {
  const std::string atLimit(kMaxSettingsLine - 2, 'x');    // "V=" + this = 65,535 bytes
  const std::string overLimit(kMaxSettingsLine - 1, 'x');  // "V=" + this = 65,536 bytes
  // With the "#" this is kMaxSettingsLine + 1 bytes, one too many: the limit applies before a line
  // is known to be a comment.
  const std::string longComment = "#" + std::string(kMaxSettingsLine, 'c');
  struct Case {
    std::string name;
    std::string bytes;
    Settings want;
  };
  // Only LF ends a line, so "A=1\rB=2\rC=3\r" is a single pair whose value keeps the inner CRs. An
  // over-long line ends the reading for good: pairs before it stay, and the B=2 after it is never
  // reached. The CR that would later be stripped still counts, so "V=" + atLimit + "\r" is 65,536
  // bytes and too long.
  const Case cases[] = {
      {"pairs and skipped lines", "A=1\n# note\n\nexport B=2\nC=3\n", {{"A", "1"}, {"C", "3"}}},
      {"last line without LF", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"CRLF line ends", "A=1\r\nB=2\r\r\n", {{"A", "1"}, {"B", "2"}}},
      {"same key twice", "A=1\nA=2\n", {{"A", "2"}}},
      {"byte-order mark skips first line only",
       "\xEF\xBB\xBF"
       "A=1\nB=2\n",
       {{"B", "2"}}},
      {"CR-only line ends make one line", "A=1\rB=2\rC=3\r", {{"A", "1\rB=2\rC=3"}}},
      {"CR-only file with invalid first key", "A B=1\rC=2\r", {}},
      {"empty file", "", {}},
      {"65,535 bytes and LF are read",
       "A=1\nV=" + atLimit + "\nB=2\n",
       {{"A", "1"}, {"V", atLimit}, {"B", "2"}}},
      {"65,536 bytes and LF end reading", "A=1\nV=" + overLimit + "\nB=2\n", {{"A", "1"}}},
      {"last line of 65,535 bytes is read", "A=1\nV=" + atLimit, {{"A", "1"}, {"V", atLimit}}},
      {"last line of 65,536 bytes ends reading", "A=1\nV=" + overLimit, {{"A", "1"}}},
      {"CRs count towards the limit", "A=1\nV=" + atLimit + "\r\nB=2\n", {{"A", "1"}}},
      {"over-long comment ends reading", "A=1\n" + longComment + "\nB=2\n", {{"A", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readBytes(c.bytes), c.want);
  }
}

TEST_F(ReadEnv, ReadsLinesAcrossBufferRefills) {
  // Enough lines of varied length that many of them straddle the reader's buffer.
  std::string bytes;
  Settings want;
  // The number makes each key unique, so a line lost or joined to its neighbour at a refill shows
  // up as a difference in the map.
  for (int i = 0; i < 4000; ++i) {
    std::string key(1, 'K');
    key += std::to_string(i);
    // The length steps through 0 to 299: i = 0 gives an empty value, i = 1 gives 37 bytes, i = 9
    // gives 333 % 300 = 33.
    const std::string value(static_cast<std::size_t>((i * 37) % 300),
                            static_cast<char>('a' + i % 26));
    // Every third line ends in CR LF, so that stripping the CR is tried at many positions in the
    // buffer as well.
    bytes += key + "=" + value + (i % 3 == 0 ? "\r\n" : "\n");
    want[key] = value;
  }
  EXPECT_EQ(readBytes(bytes), want);
}

TEST_F(ReadEnv, ReadsUpToTheBoundAndDropsTheLineItCuts) {
  // "A=1\n" is 4 bytes, "B=22" 4 more: the bound falls before, inside and after the last line.
  struct Case {
    std::string_view name;
    std::size_t bound;
    Settings want;
  };
  // A bound of 7 reads "A=1\nB=2", where B looks complete but has lost a digit. A cut line is
  // therefore dropped rather than stored with a wrong value. At 8 the file ends exactly at the
  // bound, and its last line counts as whole even without a line feed.
  const Case cases[] = {
      {"whole file, exactly at the bound", 8, {{"A", "1"}, {"B", "22"}}},
      {"one byte short: the last line is cut", 7, {{"A", "1"}}},
      {"bound right after a line feed", 4, {{"A", "1"}}},
      {"bound right before a line feed", 3, {}},
      {"nothing read", 0, {}},
  };
  const std::string path = dir_.write("settings.env", "A=1\nB=22");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readEnvWithin(path, c.bound), c.want);
    // A pipe, which has no size, reads the same.
    const testing::FilledPipe pipe("A=1\nB=22");
    // Reading uses up a pipe's bytes, so each case fills a new one.
    ASSERT_TRUE(pipe.ok());
    EXPECT_EQ(readEnvWithin(pipe.path(), c.bound), c.want);
  }
  // The line that ends with the last byte the bound lets in is cut all the same, when its LF
  // lies past the bound.
  EXPECT_EQ(readEnvWithin(dir_.write("lf.env", "A=1\nB=22\n"), 8), (Settings{{"A", "1"}}));
  // One byte more lets in the line feed, which proves the line complete, and B is kept.
  EXPECT_EQ(readEnvWithin(dir_.write("lf.env", "A=1\nB=22\n"), 9),
            (Settings{{"A", "1"}, {"B", "22"}}));
}

TEST_F(ReadEnv, StopsEarlyInAFileThatNeverEnds) {
  // /dev/zero is one line without end: the line limit stops it after 64 KiB.
  EXPECT_TRUE(readEnv("/dev/zero").empty());
}

TEST_F(ReadEnv, KeepsOnlyTheKeysAskedForWhenAskedTo) {
  std::string bytes = "# head\nA=1\nB=2\nC=\nexport A=9\nA=3\r\n";
  for (int i = 0; i < 2000; ++i) {
    const std::string number = std::to_string(i);
    bytes.append("K").append(number).append("=").append(number).append("\n");
  }
  const std::string path = dir_.write("settings.env", bytes);
  // The keys cover a repeated key, an empty value, the very last line and a key that the file
  // lacks.
  constexpr std::string_view kKeys[] = {"A", "C", "K1999", "MISSING"};
  // The full read serves as the reference: the filtered read must agree with it on which line for
  // a key wins.
  const Settings all = readEnv(path);
  Settings want;
  for (const std::string_view key : kKeys) {
    // A key that is not in the file gets no entry at all, unlike C, which is present with an empty
    // value.
    if (const auto found = all.find(std::string(key)); found != all.end()) want.insert(*found);
  }
  EXPECT_EQ(readEnvKeys(path, kKeys), want);
  // Spelling out the values keeps the comparison above from passing with two maps that are wrong
  // in the same way. A is "3" because the "export A=9" line is skipped and the later A=3 wins,
  // without its CR.
  EXPECT_EQ(want, (Settings{{"A", "3"}, {"C", ""}, {"K1999", "1999"}}));
  // An empty list of keys means no keys, not all of them.
  EXPECT_TRUE(readEnvKeys(path, {}).empty());
  EXPECT_TRUE(readEnvKeys(dir_.file("missing.env"), kKeys).empty());
}

// A missing file, a folder and an empty path give the same result as an empty file, so a caller
// cannot tell them apart by the map.
TEST_F(ReadEnv, GivesAnEmptyMapForWhatCannotBeRead) {
  EXPECT_TRUE(readEnv(dir_.file("missing.env")).empty());
  EXPECT_TRUE(readEnv(dir_.makeDir("folder")).empty());
  EXPECT_TRUE(readEnv("").empty());
}

}  // namespace
}  // namespace cfs
