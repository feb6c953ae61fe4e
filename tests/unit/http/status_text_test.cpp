#include "http/status_text.hpp"

#include <gtest/gtest.h>

namespace cfs::http {
namespace {

TEST(StatusText, KnowsReasonPhrases) {
  EXPECT_EQ(statusText(200), "OK");
  EXPECT_EQ(statusText(307), "Temporary Redirect");
  EXPECT_EQ(statusText(404), "Not Found");
  EXPECT_EQ(statusText(599), "");
}

}  // namespace
}  // namespace cfs::http
