#pragma once
// What the accept loop does when accept(2) fails, by the error it failed with.

namespace cfs::server {

/// The accept loop's answer to one accept failure.
enum class AcceptOutcome {
  WaitForConnection,  ///< nothing to accept now: wait until the listener is readable
  Retry,              ///< the failure concerned one queued connection: accept again at once
  RetryAfterPause,    ///< the process or system ran short: log it, pause, then accept again
  Stop,               ///< the listener itself is broken: serving ends with this error
};

/// The outcome for accept(2) failing with `errnoValue`.
AcceptOutcome classifyAcceptError(int errnoValue) noexcept;

/// Whether accept(2) failed with `errnoValue` for want of a descriptor, in the process or the
/// system: closing connections then makes room for the next one.
bool outOfDescriptors(int errnoValue) noexcept;

}  // namespace cfs::server
