#include "common/local_time.hpp"

namespace cfs {

std::tm localTimeNow() noexcept {
  // Loading the zone reads files, so it waits for the first time that is asked for, not
  // start-up. The first caller loads it, concurrent first callers wait for it, and afterwards
  // localtime_r only reads it.
  static const bool zoneLoaded = [] {
    ::tzset();
    return true;
  }();
  static_cast<void>(zoneLoaded);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

}  // namespace cfs
