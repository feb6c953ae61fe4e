#pragma once
// Reading a request-target (RFC 9112 section 3.2) into the path forms the router works on.

#include <optional>
#include <string>
#include <string_view>

namespace cfs::http {

struct Target {
  std::string escapedPath;  ///< path in percent-escaped form: "*" for the asterisk form, empty
                            ///< when the target has no path (authority-form, "http://host")
  std::string path;         ///< escapedPath percent-decoded
  std::string rawQuery;     ///< after the first "?", as sent
};

/// Reads `target` of a request with `method`: "*", origin-form, absolute-form, or for CONNECT
/// authority-form. Empty when the target cannot be read (control byte, invalid escape, ...).
std::optional<Target> parseTarget(std::string_view method, std::string_view target);

/// `path` with each byte that a path may not carry unescaped written as "%XX"; escapes already
/// present are kept.
std::string escapePath(std::string_view path);

}  // namespace cfs::http
