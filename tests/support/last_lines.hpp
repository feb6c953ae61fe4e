#pragma once
// The run log's lines by the whole-text rule, written the plain way: the reference against which
// the tail that reads a log from its end in blocks is checked.

#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cfs::testing {

/// The last `n` lines of `content`: every CR LF turned into LF in one pass, the text split at LF,
/// a final empty piece dropped. Lines are not redacted; nothing for an `n` of 0 or less.
std::vector<std::string> lastLines(std::string_view content, long long n);

/// A random log of up to `mostPieces` pieces, each one of `pieces`, a line of 150 bytes (longer
/// than a small block) or a run of 45 token characters (a token's length after "eyJ").
std::string randomLog(std::mt19937& random, std::span<const std::string_view> pieces,
                      int mostPieces);

}  // namespace cfs::testing
