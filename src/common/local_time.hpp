#pragma once
// The wall-clock time in the host's local time zone.

#include <ctime>

namespace cfs {

/// The current time, broken down in the local time zone: the zone that TZ names (set but empty
/// means UTC), else /etc/localtime, else UTC. The zone is loaded on first use, once.
std::tm localTimeNow() noexcept;

}  // namespace cfs
