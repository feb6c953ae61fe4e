#include "http/status_text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace cfs::http {
namespace {

// The status line of a reply without a reason of its own takes its phrase from here: the
// routes' 200, the cleaning redirect's 307, the 404 of unknown paths and the 400 of "*" asked
// by another method than OPTIONS; and the refusals' 431, 501 and 505, whose reasons repeat
// these phrases.
TEST(StatusText, NamesEveryStatusThisServerSends) {
  struct Case {
    int status;
    std::string_view want;
  };
  const Case cases[] = {
      {200, "OK"},
      {307, "Temporary Redirect"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {431, "Request Header Fields Too Large"},
      {501, "Not Implemented"},
      {505, "HTTP Version Not Supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(statusText(c.status), c.want);
  }
}

// An empty phrase is what makes the status line fall back on "<code> status code <code>".
TEST(StatusText, IsEmptyForACodeWithoutAPhrase) {
  for (const int status : {599, 0, -1, 299, 1000}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(statusText(status), "");
  }
}

}  // namespace
}  // namespace cfs::http
