// Documents whose log lines are read again from the run log as they are sent: whatever room each
// batch has, they hold the bytes of the same document made from the lines held in memory.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/response.hpp"
#include "status/tail.hpp"
#include "support/body_batches.hpp"
#include "support/documents.hpp"
#include "support/status_fixture.hpp"
#include "support/temp_dir.hpp"
#include "web/json.hpp"
#include "web/page.hpp"

namespace cfs {
namespace {

// Lines whose escapes, UTF-8 sequences, invalid bytes, tokens and CR LF land on every edge of
// blocks, steps and batches.
std::string hostileLog() {
  std::string log;
  for (int i = 0; i < 400; ++i) {
    std::string line = "line " + std::to_string(i) + " <a href=\"x\">&'+\\ \t\x01";
    // Every third line carries valid three-byte and four-byte sequences; the others carry a lead
    // byte with no continuation and a sequence cut short.
    line += i % 3 == 0 ? "\xE2\x80\xA9\xF0\x9F\x98\x80" : "\xC3\x28\xE2\x82";
    line += std::string(static_cast<std::size_t>(i % 17), '\0');
    // The run is 0 to 299 bytes long, which shifts where later lines fall against the edges. On
    // odd lines it is made of 0xE4, a lead byte that never gets its continuation.
    line += std::string(static_cast<std::size_t>(i * 7 % 300), i % 2 == 0 ? 'x' : '\xE4');
    if (i % 5 == 0) line += " eyJ" + std::string(50, 'k') + " id";
    if (i % 11 == 0) line += " --token secret";
    log += line + (i % 4 == 0 ? "\r\n" : "\n");
  }
  // As HTML this line grows from 102400 to 409600 bytes, so it spans several batches even at the
  // largest room.
  log += std::string(100 * 1024, '<') + "\n" + "Registered tunnel connection\nlast without LF\r";
  return log;
}

TEST(StreamedDocument, MakesTheDocumentOfTheHeldLinesWhateverTheRoomOfEachBatch) {
  testing::TempDir dir;
  const std::string path = dir.write("run.log", hostileLog());
  // Both counts are below the number of lines in the log, so reading has to start partway into the
  // file.
  for (const long long n : {220LL, 3LL}) {
    Status held = cfs::testing::runningStatus();
    held.LastLog = tailRedacted(path, n);
    const std::string page = cfs::testing::pageText(held);
    const std::string json = cfs::testing::jsonText(held);
    std::string logs(held.LastLog.joinedFrom(0));
    // A block of 7 bytes is shorter than "--token secret", so that text is always split between
    // blocks.
    for (const std::size_t block : {std::size_t{7}, std::size_t{4096}, kTailBlockBytes}) {
      for (const std::size_t room :
           {std::size_t{64}, std::size_t{100}, std::size_t{4099}, std::size_t{64 * 1024}}) {
        SCOPED_TRACE(::testing::Message() << "n " << n << " block " << block << " room " << room);
        Tail tail = readTailWithBlock(path, n, "Registered tunnel connection", block, 0);
        ASSERT_TRUE(tail.stream);
        EXPECT_TRUE(tail.watchedSeen);
        Status streamed = cfs::testing::runningStatus();
        // Emptied so that the log lines in the document can come from nowhere but the stream.
        streamed.LastLog = {};
        streamed.LastLogStream = tail.stream;
        EXPECT_EQ(testing::inBatches(*pageBody(streamed), room), page);
        // The page has already read the shared stream to its end; without the rewind the JSON
        // would not start from the first line.
        tail.stream->rewind();
        EXPECT_EQ(testing::inBatches(*jsonBody(streamed), room), json);
      }
    }
  }
}

TEST(StreamedDocument, EndsAsFailedWhenTheLogIsRewrittenUnderIt) {
  testing::TempDir dir;
  const std::string log = hostileLog();
  const std::string path = dir.write("run.log", log);
  Tail tail = readTailWithBlock(path, 220, {}, 4096, 0);
  ASSERT_TRUE(tail.stream);
  Status streamed = cfs::testing::runningStatus();
  streamed.LastLogStream = tail.stream;
  const std::unique_ptr<http::BodySource> body = jsonBody(streamed);
  std::string batch;
  // Sends one small batch first, so that the document is already under way when the log changes.
  ASSERT_TRUE(body->fill(batch, 4096));
  body->batchDone();
  std::string other = log;
  // Turns the "i" of "without" in the last line into "?". The length stays the same, so size alone
  // cannot reveal the change.
  other[other.size() - 10] = '?';
  dir.write("run.log", other);
  bool more = true;
  while (more) {
    batch.clear();
    more = body->fill(batch, 64 * 1024);
    body->batchDone();
  }
  // The loop ends once fill() returns false, which does not say why; failed() is what marks the
  // document as broken off.
  EXPECT_TRUE(body->failed());
}

}  // namespace
}  // namespace cfs
