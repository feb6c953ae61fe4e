// Bodies made as the client takes them: whatever room each batch has, the bytes are those of
// the whole document, and no batch passes its room.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/response.hpp"
#include "support/body_batches.hpp"
#include "support/documents.hpp"
#include "support/status_fixture.hpp"
#include "web/json.hpp"
#include "web/page.hpp"

namespace cfs {
namespace {

// Texts whose escapes, UTF-8 sequences, invalid bytes and separators land on every batch edge.
Status hostileStatus() {
  Status status = cfs::testing::runningStatus();
  status.Now = "2026-12-15 06:38:30";
  status.Version = "v<1>&\"2\"\n\xE2\x80\xA8 版本";
  status.PID = "4'2+";
  status.Detail = "已配置但未运行";
  status.CloudflaredVersion = "v<1>&";
  status.Running = false;
  status.LastLog = {};
  for (int i = 0; i < 300; ++i) {
    std::string line = "line " + std::to_string(i) + " <a href=\"x\">&'+\\ \t\x01";
    line += i % 3 == 0 ? "\xE2\x80\xA9\xF0\x9F\x98\x80" : "\xC3\x28\xE2\x82";
    line += std::string(static_cast<std::size_t>(i % 17), '\0');
    line += std::string(static_cast<std::size_t>(i * 7 % 300), 'x');
    status.LastLog.push_back(line);
  }
  status.LastLog.push_back(std::string(200 * 1024, '<'));
  return status;
}

TEST(RenderedBody, MakesTheWholeDocumentWhateverTheRoomOfEachBatch) {
  const Status status = hostileStatus();
  const std::string json = testing::jsonText(status);
  const std::string page = testing::pageText(status);
  for (const std::size_t room : {std::size_t{64}, std::size_t{65}, std::size_t{100},
                                 std::size_t{4099}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(room);
    EXPECT_EQ(testing::inBatches(*jsonBody(status), room), json);
    EXPECT_EQ(testing::inBatches(*pageBody(status), room), page);
  }
}

TEST(RenderedBody, EscapesAnEmptySnapshot) {
  const Status empty;
  EXPECT_EQ(testing::inBatches(*jsonBody(empty), 64),
            "{\"now\":\"\",\"version\":\"\",\"configured\":false,\"running\":false,\"pid\":\"\","
            "\"detail\":\"\",\"cloudflared_version\":\"\",\"registered\":false,\"metrics\":\"\","
            "\"last_log\":[]}\n");
}

}  // namespace
}  // namespace cfs
