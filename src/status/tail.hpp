#pragma once
// The run log's last lines, with tunnel tokens hidden before a line leaves the process.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "status/line_list.hpp"

namespace cfs {

/// Replaces every token ("eyJ" and 40 or more token characters) by "<token-redacted>", then cuts
/// the line at its first "--token" and appends "--token <redacted>".
std::string redact(std::string_view line);
/// Bytes of which redaction needs one to change a line: "J" of "eyJ", "k" of "--token". A line
/// that holds none of them is its own redacted form.
inline constexpr std::array<char, 2> kTokenSignBytes = {'J', 'k'};

/// Appends the redacted form of `line` to `out`.
void appendRedacted(std::string& out, std::string_view line);

/// The last `n` lines of the file at `path`, each redacted, oldest first; empty when the file
/// cannot be read. A regular file is read from its end, so cost grows with the lines kept.
LineList tailRedacted(const std::string& path, long long n);

/// Bytes read per step when a regular file is read from its end.
inline constexpr std::size_t kTailBlockBytes = 64 * 1024;

/// tailRedacted with its read step as a parameter, so that tests can put line ends and CR LF
/// pairs on every block boundary; `blockSize` 0 counts as 1.
LineList tailRedactedWithBlock(const std::string& path, long long n, std::size_t blockSize);

/// The last `n` lines of `content` by the whole-text rules (CR LF ends a line like LF, a final
/// empty piece is dropped), not redacted.
LineList lastLines(std::string_view content, long long n);

}  // namespace cfs
