#pragma once
// The program's only output channel.

#include <string_view>

namespace cfs {

/// Writes `text` to standard error in one write where the system allows it, so that lines
/// from several threads stay whole; a write cut short by a signal or a full pipe is finished,
/// a failed one dropped.
void writeStandardError(std::string_view text) noexcept;

}  // namespace cfs
