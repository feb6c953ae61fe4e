#pragma once
// The reason phrases of the status codes this server sends.

#include <string_view>

namespace cfs::http {

/// Reason phrase of a status code ("OK", "Temporary Redirect", ...); empty for any status this
/// server does not send, whose status line then reads "599 status code 599".
std::string_view statusText(int status) noexcept;

}  // namespace cfs::http
