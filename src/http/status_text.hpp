#pragma once
// The reason phrases of status codes.

#include <string_view>

namespace cfs::http {

/// Reason phrase of a status code ("OK", "Temporary Redirect", ...); empty when unknown.
std::string_view statusText(int status) noexcept;

}  // namespace cfs::http
