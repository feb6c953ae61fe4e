#pragma once
// Percent-escapes ("%" and two hexadecimal digits, RFC 3986 2.1) read back into the bytes they
// stand for, in request paths and in query strings alike.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cfs {

/// What "+" stands for: itself in a path, a blank in form data
/// (application/x-www-form-urlencoded).
enum class PlusSign { Itself, Blank };

/// The byte that the escape starting at `at` stands for; -1 when no escape starts there.
int escapedByteAt(std::string_view text, std::size_t at) noexcept;

/// Whether every "%" of `text` starts an escape.
bool escapesValid(std::string_view text) noexcept;

/// `text` with every escape decoded and "+" read as `plus` says; nullopt when a "%" starts no
/// escape.
std::optional<std::string> percentDecode(std::string_view text, PlusSign plus = PlusSign::Itself);

}  // namespace cfs
