#pragma once
// The run log's lines by the whole-text rule, written the plain way: the reference against which
// the tail that reads a log from its end in blocks is checked.

#include <string>
#include <string_view>
#include <vector>

namespace cfs::testing {

/// The last `n` lines of `content`: every CR LF turned into LF in one pass, the text split at LF,
/// a final empty piece dropped. Lines are not redacted; nothing for an `n` of 0 or less.
std::vector<std::string> lastLines(std::string_view content, long long n);

}  // namespace cfs::testing
