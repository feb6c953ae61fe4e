#include "web/query.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/decimal.hpp"
#include "common/percent_decode.hpp"

namespace cfs {
namespace {

// A query with this many "&" or more holds more pairs than anyone sends on purpose; none of
// them is used rather than spending time on a flood.
constexpr std::size_t kMaxQuerySeparators = 10000;

}  // namespace

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
  if (static_cast<std::size_t>(std::count(rawQuery.begin(), rawQuery.end(), '&')) >=
      kMaxQuerySeparators) {
    return std::nullopt;
  }
  for (std::size_t start = 0; start <= rawQuery.size();) {
    const std::size_t end = std::min(rawQuery.find('&', start), rawQuery.size());
    const std::string_view piece = rawQuery.substr(start, end - start);
    start = end + 1;
    // A ";" once separated pairs too; a piece holding one is ambiguous, so it is dropped whole.
    if (piece.empty() || piece.find(';') != std::string_view::npos || !escapesValid(piece)) {
      continue;
    }
    const std::size_t equals = piece.find('=');
    const std::string_view pieceKey = piece.substr(0, equals);
    const std::string_view pieceValue =
        equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
    if (percentDecode(pieceKey, PlusSign::Blank) == key) {
      return percentDecode(pieceValue, PlusSign::Blank);
    }
  }
  return std::nullopt;
}

long long logLineCount(std::string_view rawQuery) {
  const std::optional<std::string> value = queryValue(rawQuery, "n");
  if (!value) return kDefaultLogLines;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const std::optional<std::uint64_t> number = parseDigits(digits, kMaxLogLines);
  if (!number || *number < kMinLogLines) return kDefaultLogLines;
  return static_cast<long long>(*number);
}

}  // namespace cfs
