#include "status/tail_stream.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "status/redact.hpp"
#include "status/tail.hpp"
#include "support/last_lines.hpp"
#include "support/temp_dir.hpp"

namespace cfs {
namespace {

/// What a stream gives, line by line, taking at most `most` bytes a step and pausing as a reply
/// between batches does every `pauseEvery` steps; "changed" as the last line once it says so.
std::vector<std::string> drain(TailStream& stream, std::size_t most, int pauseEvery) {
  std::vector<std::string> lines;
  std::string line;
  for (int step = 1;; ++step) {
    switch (stream.next(line, most)) {
      case TailStream::Step::Piece:
        break;
      case TailStream::Step::LineEnd:
        lines.push_back(line);
        line.clear();
        break;
      case TailStream::Step::End:
        return lines;
      case TailStream::Step::Changed:
        lines.push_back("changed");
        return lines;
    }
    if (step % pauseEvery == 0) stream.pause();
  }
}

/// The whole-file rules for a reply: a last line without LF that ends in a token's start is
/// redacted as a token, since the file may be being written there.
std::vector<std::string> redactedReference(std::string_view log, long long n) {
  std::vector<std::string> lines = testing::lastLines(log, n);
  const bool lastLineOpen = !log.empty() && log.back() != '\n' && !lines.empty();
  for (std::string& line : lines) {
    const bool growing = lastLineOpen && &line == &lines.back() && endsInTokenStart(line);
    line = redact(growing ? line + std::string(kTokenCompletion) : line);
  }
  return lines;
}

/// Random logs of the pieces that make line ends and redaction hard, a registration among them.
std::string randomLog(std::mt19937& random) {
  static constexpr std::string_view kPieces[] = {"a",
                                                 "bc",
                                                 " ",
                                                 "\r",
                                                 "\n",
                                                 "\r\n",
                                                 "\r\r\n",
                                                 "\n\n",
                                                 "--token x",
                                                 "eyJ",
                                                 "--to",
                                                 "ken",
                                                 "ey",
                                                 "J",
                                                 "Registered tunnel connection",
                                                 "Regis",
                                                 "tered tunnel connection"};
  return testing::randomLog(random, kPieces, 300);
}

TEST(TailStream, GivesTheLinesOfTheWholeFileRulesAtEveryBlockAndStepSize) {
  testing::TempDir dir;
  std::mt19937 random(20270104);
  constexpr std::string_view kWatched = "Registered tunnel connection";
  for (int round = 0; round < 60; ++round) {
    const std::string log = randomLog(random);
    const std::string path = dir.write("run.log", log);
    for (const long long n : {1LL, 3LL, 40LL, 1000LL}) {
      const std::vector<std::string> want = redactedReference(log, n);
      bool watchedInWant = false;
      std::uint64_t bodyBytes = 0;
      for (const std::string& line : want) {
        watchedInWant = watchedInWant || line.find(kWatched) != std::string::npos;
        bodyBytes += line.size() + 1;
      }
      for (const std::size_t block : {1, 2, 7, 64, 65536}) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " n " << n << " block " << block);
        // Nothing is held: every tail is a stream.
        Tail tail = readTailWithBlock(path, n, kWatched, block, 0);
        if (want.empty() && !tail.stream) continue;
        ASSERT_TRUE(tail.stream);
        EXPECT_EQ(tail.watchedSeen, watchedInWant);
        EXPECT_EQ(tail.stream->plan().lines, want.size());
        EXPECT_LE(tail.stream->plan().leastBodyBytes, bodyBytes);
        for (const std::size_t most : {1, 5, 64, 1 << 20}) {
          SCOPED_TRACE(most);
          ASSERT_EQ(drain(*tail.stream, most, 1 + static_cast<int>(most % 4)), want);
          tail.stream->rewind();
        }
      }
    }
  }
}

/// A log of 400 lines of 100 bytes, and a stream of its last 300 read in blocks of 1 KiB.
class ChangingLog : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 400; ++i) {
      char line[101];
      std::snprintf(line, sizeof line, "%04d %094d\n", i, i);
      log_ += line;
    }
    path_ = dir_.write("run.log", log_);
    tail_ = readTailWithBlock(path_, 300, {}, 1024, 4096);
    ASSERT_TRUE(tail_.stream);
    // A first line, read before the file changes: the first block is in memory, then goes.
    std::string line;
    ASSERT_EQ(tail_.stream->next(line, 1 << 20), TailStream::Step::LineEnd);
    tail_.stream->pause();
  }

  std::vector<std::string> rest() { return drain(*tail_.stream, 1 << 20, 3); }

  std::vector<std::string> wantedRest() const {
    std::vector<std::string> lines = testing::lastLines(log_, 299);
    return lines;
  }

  testing::TempDir dir_;
  std::string log_;
  std::string path_;
  Tail tail_;
};

TEST_F(ChangingLog, KeepsTheLinesOfItsMomentWhenTheFileIsAppendedToRenamedOrReplaced) {
  {
    FILE* file = std::fopen(path_.c_str(), "a");
    std::fputs("appended\n", file);
    std::fclose(file);
  }
  ASSERT_EQ(::rename(path_.c_str(), dir_.file("run.log.1").c_str()), 0);
  dir_.write("run.log", "a new file\n");
  EXPECT_EQ(rest(), wantedRest());
}

TEST_F(ChangingLog, SaysSoWhenTheFileIsTruncatedOrRewrittenInPlace) {
  struct Change {
    std::string name;
    std::string bytes;  ///< what the file holds afterwards, written in place
  };
  std::string sameSize = log_;
  sameSize[sameSize.size() - 50] = 'x';
  for (const Change& change : {Change{"truncated", ""}, Change{"shorter", log_.substr(0, 20000)},
                               Change{"rewritten, same size", sameSize}}) {
    SCOPED_TRACE(change.name);
    SetUp();
    FILE* file = std::fopen(path_.c_str(), "r+");
    ASSERT_EQ(::ftruncate(::fileno(file), 0), 0);
    std::fwrite(change.bytes.data(), 1, change.bytes.size(), file);
    std::fclose(file);
    const std::vector<std::string> lines = rest();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "changed");
    // What came before is a beginning of the lines of the moment, and then nothing.
    const std::vector<std::string> want = wantedRest();
    ASSERT_LT(lines.size() - 1, want.size());
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], want[i]);
    std::string line;
    EXPECT_EQ(tail_.stream->next(line, 10), TailStream::Step::Changed);
  }
}

}  // namespace
}  // namespace cfs

namespace cfs {
namespace {

// A reply's tail is read while the connector may be writing its last line: a last line without
// LF that ends in the start of a token is hidden as a token, whether the tail is held or a
// stream; a line ended by LF, and the whole-file reader, keep the rules as they are.
TEST(ReplyTail, HidesALastLineCutOffInATokensStart) {
  struct Case {
    std::string_view log;
    std::string_view last;  ///< the last line a reply gets
  };
  const std::string token = "eyJ" + std::string(45, 'k');
  const Case cases[] = {
      {"a\nid eyJabc", "id <token-redacted>"},
      {"a\nid xeyJ", "id x<token-redacted>"},
      {"a\nid eyJabc\n", "id eyJabc"},
      {"a\nid eyJabc def", "id eyJabc def"},
      {"a\nid ey", "id ey"},
      {"a\nrun --token eyJab", "run --token <redacted>"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    const std::string path = dir.write("run.log", c.log);
    for (const std::size_t mostHeld : {std::size_t{0}, kMostHeldTailBytes}) {
      for (const std::size_t block : {std::size_t{3}, kTailBlockBytes}) {
        Tail tail = readTailWithBlock(path, 5, {}, block, mostHeld);
        std::vector<std::string> lines;
        if (tail.stream) {
          lines = drain(*tail.stream, 1 << 20, 2);
        } else {
          for (const std::string_view line : tail.lines) lines.emplace_back(line);
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.last);
      }
    }
    EXPECT_EQ(tailRedacted(path, 5).back(), redact(testing::lastLines(c.log, 1).back()));
  }
}

}  // namespace
}  // namespace cfs
