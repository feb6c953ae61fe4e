// Any bytes as the query of "/logs": the count is always 1 to 1000, and it agrees with a plain
// second reading of the rule (split, skip, decode, first "n", strict decimal, bounds) that
// builds every decoded text in full.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "web/query.hpp"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> formDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 rejects it, while
      // "%41" passes and becomes "A".
      if (i + 2 >= text.size() || hexDigit(text[i + 1]) < 0 || hexDigit(text[i + 2]) < 0) {
        return std::nullopt;
      }
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> referenceValue(std::string_view query) {
  // With 10000 separators the whole query counts as having no value, even if its first piece is a
  // good "n".
  if (std::count(query.begin(), query.end(), '&') >= 10000) return std::nullopt;
  std::size_t start = 0;
  // The bound is inclusive so that an empty query or a trailing '&' gives one last empty piece;
  // after the final piece start is size + 1, which ends the loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const std::size_t equals = piece.find('=');
    const std::optional<std::string> key = formDecode(piece.substr(0, equals));
    const std::optional<std::string> value =
        formDecode(equals == std::string_view::npos ? "" : piece.substr(equals + 1));
    // A bad escape in either half drops only this piece, so "n=%zz&n=5" still yields "5".
    if (!key || !value) continue;
    if (*key == "n") return value;
  }
  return std::nullopt;
}

long long referenceCount(std::string_view query) {
  const std::string value = referenceValue(query).value_or("");
  std::string_view digits = value;
  bool negative = false;
  // A literal '+' was decoded to a space and fails the digit test below; only "%2B5" arrives here
  // as "+5" and counts as 5.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return 300;
  }
  // For all zeros the search returns npos, which min clips to the size, leaving nothing and so
  // 300; "0042" leaves "42".
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  // At most four digits remain after this line, so stoll cannot overflow.
  if (negative || digits.empty() || digits.size() > 4) return 300;
  const long long number = std::stoll(std::string(digits));
  return number <= 1000 ? number : 300;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const long long count = cfs::logLineCount(query);
  FUZZ_CHECK(count >= cfs::kMinLogLines && count <= cfs::kMaxLogLines);
  FUZZ_CHECK(count == referenceCount(query));
  // The count alone cannot tell a missing "n" from an empty or malformed one, as all give 300;
  // comparing the values does.
  FUZZ_CHECK(cfs::queryValue(query, "n") == referenceValue(query));
  return 0;
}
