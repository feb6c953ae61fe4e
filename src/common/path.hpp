#pragma once
// Lexical path helpers: they never consult the file system.

#include <initializer_list>
#include <string>
#include <string_view>

namespace cfs {

/// The shortest path lexically equal to `path`: repeated slashes folded, "." dropped,
/// ".." removing the element before it, ".." after the root dropped, no trailing slash
/// except for "/" itself; an empty result becomes ".".
std::string cleanPath(std::string_view path);

/// Joins the non-empty elements with "/" and cleans the result; empty when all are empty.
std::string joinPath(std::initializer_list<std::string_view> elements);

/// Everything up to and including the last "/", cleaned; "." for a path without "/".
std::string parentDir(std::string_view path);

}  // namespace cfs
