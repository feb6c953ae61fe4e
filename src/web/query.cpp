#include "web/query.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>

#include "common/ascii.hpp"

namespace cfs {
namespace {

// A query with this many "&" or more holds more pairs than anyone sends on purpose; none of
// them is used rather than spending time on a flood.
constexpr std::size_t kMaxQuerySeparators = 10000;

// True when every "%" of `piece` is followed by two hexadecimal digits.
bool escapesWellFormed(std::string_view piece) noexcept {
  for (std::size_t at = piece.find('%'); at != std::string_view::npos;
       at = piece.find('%', at + 3)) {
    if (piece.size() - at < 3 || hexValue(piece[at + 1]) < 0 || hexValue(piece[at + 2]) < 0) {
      return false;
    }
  }
  return true;
}

// Decodes the byte at `at` of form-encoded text whose escapes are well formed ("+" is a blank,
// "%XX" one byte) and moves `at` past it.
char decodeByte(std::string_view text, std::size_t& at) noexcept {
  const char c = text[at];
  if (c == '+') {
    ++at;
    return ' ';
  }
  if (c == '%') {
    const int value = hexValue(text[at + 1]) * 16 + hexValue(text[at + 2]);
    at += 3;
    return static_cast<char>(value);
  }
  ++at;
  return c;
}

// Compares without building the decoded text: every piece's key is looked at, few are kept.
bool decodesTo(std::string_view text, std::string_view want) noexcept {
  std::size_t at = 0;
  std::size_t matched = 0;
  while (at < text.size()) {
    if (matched == want.size() || decodeByte(text, at) != want[matched]) return false;
    ++matched;
  }
  return matched == want.size();
}

std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) out.push_back(decodeByte(text, at));
  return out;
}

// An optional single sign, then one or more decimal digits, nothing else; nullopt for any
// other form and for a number that does not fit a signed 64-bit integer.
std::optional<long long> parseDecimal(std::string_view text) noexcept {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign.
  const std::string_view number = text.front() == '+' ? digits : text;
  long long value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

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
    if (piece.empty() || piece.find(';') != std::string_view::npos || !escapesWellFormed(piece)) {
      continue;
    }
    const std::size_t equals = piece.find('=');
    const std::string_view pieceKey = piece.substr(0, equals);
    const std::string_view pieceValue =
        equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
    if (decodesTo(pieceKey, key)) return decode(pieceValue);
  }
  return std::nullopt;
}

long long logLineCount(std::string_view rawQuery) {
  const std::optional<std::string> value = queryValue(rawQuery, "n");
  if (!value) return kDefaultLogLines;
  const std::optional<long long> number = parseDecimal(*value);
  if (!number || *number < kMinLogLines || *number > kMaxLogLines) return kDefaultLogLines;
  return *number;
}

}  // namespace cfs
