#pragma once
// /etc/hosts and /etc/services read directly: a statically linked server cannot trust the C
// library's name service, which would load shared modules of whatever C library the host has.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace cfs::server {

inline constexpr char kHostsFile[] = "/etc/hosts";
inline constexpr char kServicesFile[] = "/etc/services";

/// The port of the TCP service `name` (or one of its aliases) in the text of a services file.
std::optional<std::uint16_t> servicePortIn(std::string_view servicesText, std::string_view name);

/// The address fields, in file order, of the lines of a hosts file that name `host` (names
/// compared without regard to ASCII case).
std::vector<std::string_view> hostAddressesIn(std::string_view hostsText, std::string_view host);

}  // namespace cfs::server
