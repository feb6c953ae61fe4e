#pragma once
// Writing straight to standard error, for the program's own words on its way out. Lines logged
// while serving go to the same descriptor through a queue and a thread of their own
// (server/log_writer.hpp); both write with writeToSink (sink_write.hpp).

#include <chrono>
#include <string_view>

namespace cfs {

/// How long a write to standard error waits at most for it to take the text. The program
/// writes here itself only on its way out (the help text, a command-line error, the one fatal
/// line), and a reader that stopped reading must not keep the process from ending.
inline constexpr std::chrono::milliseconds kStandardErrorPatience{500};

/// Writes `text` to standard error in one write where the system allows it, so that lines
/// from several threads stay whole; a write cut short by a signal or a full pipe is finished
/// within kStandardErrorPatience, after which the rest is dropped, and so is the text when
/// nobody reads standard error any more.
void writeStandardError(std::string_view text) noexcept;

}  // namespace cfs
