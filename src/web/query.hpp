#pragma once
// The "n" parameter of the log route.

#include <optional>
#include <string>
#include <string_view>

namespace cfs {

inline constexpr long long kMinLogLines = 1;
inline constexpr long long kMaxLogLines = 1000;
inline constexpr long long kDefaultLogLines = 300;

/// The decoded value of the first pair whose decoded key is `key`; nullopt when there is none.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

/// The line count for a raw query: the value of "n" when it is a decimal integer from 1 to
/// 1000, else 300.
long long logLineCount(std::string_view rawQuery);

}  // namespace cfs
