#pragma once
// A body made the way the HTTP layer asks for it: batch by batch, each of a given room.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "http/response.hpp"

namespace cfs::testing {

/// Everything `source` makes when each batch has `room` bytes, as the layer asks for it; a batch
/// over its room, or one with room that made nothing before the end, fails the test.
inline std::string inBatches(http::BodySource& source, std::size_t room) {
  std::string all;
  std::string batch;
  bool more = true;
  while (more) {
    batch.clear();
    while (more && batch.size() + http::kMinFillRoom <= room) more = source.fill(batch, room);
    EXPECT_LE(batch.size(), room);
    EXPECT_TRUE(!more || !batch.empty()) << "a batch with room made nothing";
    source.batchDone();
    all += batch;
  }
  return all;
}

}  // namespace cfs::testing
