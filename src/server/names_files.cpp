#include "server/names_files.hpp"

#include <algorithm>

#include "common/ascii.hpp"
#include "common/byte_set.hpp"
#include "common/decimal.hpp"

namespace cfs::server {
namespace {

/// Blank, tab and the other ASCII white space (a CR before a line end included) part the
/// fields of a names file; a line feed ends its line.
constexpr ByteSet kFieldBreak = byteSetOf("\t\v\f\r ");

/// Calls `onLine` with the fields of each line of `text` up to its "#" comment, for every line
/// that has fields.
template <typename OnLine>
void forEachEntry(std::string_view text, OnLine onLine) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    line = line.substr(0, line.find('#'));
    fields.clear();
    std::size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && holds(kFieldBreak, line[at])) ++at;
      const std::size_t start = at;
      while (at < line.size() && !holds(kFieldBreak, line[at])) ++at;
      if (at > start) fields.push_back(line.substr(start, at - start));
    }
    if (!fields.empty()) onLine(fields);
  }
}

}  // namespace

std::optional<std::uint16_t> servicePortIn(std::string_view servicesText, std::string_view name) {
  std::optional<std::uint16_t> found;
  // A line reads: name port/protocol [aliases...]
  forEachEntry(servicesText, [&](const std::vector<std::string_view>& fields) {
    if (found || fields.size() < 2) return;
    const std::string_view portAndProtocol = fields[1];
    const std::size_t slash = portAndProtocol.find('/');
    if (slash == std::string_view::npos || portAndProtocol.substr(slash + 1) != "tcp") return;
    const bool named =
        fields[0] == name || std::find(fields.begin() + 2, fields.end(), name) != fields.end();
    if (!named) return;
    found = parseDigitsAs<std::uint16_t>(portAndProtocol.substr(0, slash));
  });
  return found;
}

std::vector<std::string_view> hostAddressesIn(std::string_view hostsText, std::string_view host) {
  std::vector<std::string_view> addresses;
  // A line reads: address name [aliases...]
  forEachEntry(hostsText, [&](const std::vector<std::string_view>& fields) {
    const bool named = std::any_of(fields.begin() + 1, fields.end(), [&](std::string_view name) {
      return equalsIgnoreCase(name, host);
    });
    if (named) addresses.push_back(fields[0]);
  });
  return addresses;
}

}  // namespace cfs::server
