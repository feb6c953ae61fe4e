#pragma once
// Cases for an escaper that writes within a limit: where it stops and what it wrote. The HTML
// and JSON escapers share the resumable loop, and their tests share the table's shape.

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace cfs::testing {

struct EscapeWithinCase {
  std::string_view name, text;
  std::size_t from, limit;
  std::string_view want;  ///< what is written
  std::size_t stop;       ///< the offset returned
};

/// Runs each case through `escape(out, text, from, limit)` on an empty `out`.
template <typename Escape>
void expectEscapedWithin(std::span<const EscapeWithinCase> cases, Escape escape) {
  for (const EscapeWithinCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(escape(out, c.text, c.from, c.limit), c.stop);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace cfs::testing
