/*
 * Checks the forward tail against hand-written results for small bounds, and against a reference
 * that takes the last lines of the whole content and then redacts them one by one. Content made up
 * by the tests goes through readBoth, which reads it from a file and from a pipe and compares the
 * two. An endless device and a folder are opened directly instead.
 */
#include "status/forward_tail.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/file_read.hpp"
#include "status/redact.hpp"
#include "support/filled_pipe.hpp"
#include "support/last_lines.hpp"
#include "support/temp_dir.hpp"

namespace cfs {
namespace {

// The 45 characters after the prefix exceed the 40 that make a token, so redaction replaces the
// whole of it.
const std::string kToken = "eyJ" + std::string(45, 'k');

/// The tail of `content` read forward within `bounds`, from a file and from a pipe, which must
/// agree.
LineList readBoth(std::string_view content, long long n, const ForwardBounds& bounds) {
  testing::TempDir dir;
  const UniqueFd file = openForReading(dir.write("run.log", content));
  const LineList fromFile = forwardTailRedacted(file.get(), n, bounds);
  const testing::FilledPipe pipe(content);
  EXPECT_TRUE(pipe.ok());
  const UniqueFd piped = openForReading(pipe.path());
  EXPECT_EQ(forwardTailRedacted(piped.get(), n, bounds), fromFile);
  return fromFile;
}

LineList redactedReference(std::string_view content, long long n) {
  LineList lines;
  for (const std::string& line : testing::lastLines(content, n)) lines.push_back(redact(line));
  return lines;
}

struct BoundCase {
  std::string_view name;
  std::string content;
  long long n;
  ForwardBounds bounds;
  LineList want;
};

TEST(ForwardTailRedacted, KeepsTheLastLinesOfWhatTheBoundsLetIn) {
  // The first bound limits the bytes read, the second the bytes of a shown line. With {3, 64},
  // "a\nb\r\n" is read as "a\nb" and gives "b"; with {4, 64} the CR comes in without its LF and
  // stays, giving "b\r".
  const BoundCase cases[] = {
      {"exactly at the read bound", "a\nbb\n", 10, {5, 64}, {"a", "bb"}},
      {"one line past the bound", "a\nbb\nc\n", 10, {5, 64}, {"a", "bb"}},
      {"a line feed past the bound", "a\nbb\n", 10, {4, 64}, {"a", "bb"}},
      {"the bound inside a line", "a\nbbc\n", 10, {4, 64}, {"a", "bb"}},
      {"a CR before the bound stays", "a\nb\r\n", 10, {3, 64}, {"a", "b"}},
      {"a CR at the bound stays", "a\nb\r\n", 10, {4, 64}, {"a", "b\r"}},
      {"last lines of what was read", "1\n2\n3\n4\n5\n6\n", 2, {6, 64}, {"2", "3"}},
      {"ring goes round", "1\n2\n3\n4\n5\n6\n7\n", 3, {100, 64}, {"5", "6", "7"}},
      {"exactly at the line bound", "abcd\nxy\n", 10, {100, 4}, {"abcd", "xy"}},
      {"one byte over the line bound", "abcde\nxy\n", 10, {100, 4}, {"abcd", "xy"}},
      {"CR LF over the line bound", "abcdefg\r\nxy\r\n", 10, {100, 4}, {"abcd", "xy"}},
      {"a CR kept at the line bound", "abc\r\r\n", 10, {100, 4}, {"abc\r"}},
      // Redaction comes first: the line bound cuts the redacted line, never the token.
      {"token redacted before the line bound",
       "id " + kToken + " ok\n",
       10,
       {100, 8},
       {"id <toke"}},
      {"option cut before the line bound", "run --token s3cret\n", 10, {100, 12}, {"run --token "}},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readBoth(c.content, c.n, c.bounds), c.want);
  }
}

TEST(ForwardTailRedacted, ReadsBelowItsBoundsByTheWholeFileRules) {
  std::string log;
  for (int i = 0; i < 300; ++i) {
    log += "line " + std::to_string(i) + (i % 3 == 0 ? " " + kToken : "");
    log += i % 7 == 0 ? "\r\n" : i % 11 == 0 ? "\r\r\n" : i % 13 == 0 ? "\n\n" : "\n";
  }
  // No line feed follows, so the end of the input has to finish this line; the option hides the
  // "x" and the CR with it.
  log += "last --token x\r";
  for (const long long n : {1LL, 2LL, 220LL, 1000LL}) {
    SCOPED_TRACE(n);
    // Empty braces take the default bounds, which must let in the whole log for the reference to
    // match; 1000 asks for more lines than the log has.
    EXPECT_EQ(readBoth(log, n, {}), redactedReference(log, n));
  }
}

TEST(ForwardTailRedacted, ShowsNoStartOfATokenThatTheReadBoundCuts) {
  // The bound falls inside the token: until 40 characters follow "eyJ" what was read could
  // still be a token or not, and none of it shows; from then on it is one.
  const std::string head = "first\nid ";
  // The head is 9 bytes, so read = 42 lets in 51 bytes with 39 characters after "eyJ", and read =
  // 43 brings the fortieth.
  for (std::size_t read = 1; read < kToken.size(); ++read) {
    SCOPED_TRACE(read);
    const LineList lines = readBoth(head + kToken + " ok\n", 10, {head.size() + read, 64});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "first");
    EXPECT_EQ(lines[1], read < 43 ? "id " : "id <token-redacted>");
  }
}

TEST(ForwardTailRedacted, ReadsALogThatNeverEndsWithinItsBounds) {
  const UniqueFd zeros = openForReading("/dev/zero");
  ASSERT_TRUE(zeros.valid());
  const LineList lines = forwardTailRedacted(zeros.get(), 220);
  // Without a line feed the zeros form a single line, which is cut to the line bound.
  EXPECT_EQ(lines, LineList{std::string(kMostForwardLineBytes, '\0')});
}

TEST(ForwardTailRedacted, GivesNothingWhenAReadFails) {
  testing::TempDir dir;
  // A folder can be opened for reading but not read, so the failure comes after valid() has
  // passed.
  const UniqueFd folder = openForReading(dir.makeDir("folder"));
  ASSERT_TRUE(folder.valid());
  EXPECT_TRUE(forwardTailRedacted(folder.get(), 10).empty());
  EXPECT_TRUE(readBoth("a\nb\n", 0, {}).empty());
}

}  // namespace
}  // namespace cfs
