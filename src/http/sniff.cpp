// Of the rules by which user agents recognise a body's type (WHATWG MIME Sniffing), only what
// the replies of this server need: the page, the one reply sent without a type of its own,
// opens with its document-type declaration. Any other body is told apart only as text or as
// binary data, which names no type that its bytes are not.

#include "http/sniff.hpp"

#include "common/ascii.hpp"
#include "http/limits.hpp"

namespace cfs::http {

namespace {

/// "<!DOCTYPE HTML" in any case, then a blank or ">" (MIME Sniffing 7.1).
bool opensWithHtmlDoctype(std::string_view data) noexcept {
  constexpr std::string_view kDoctype = "<!DOCTYPE HTML";
  if (data.size() <= kDoctype.size()) return false;
  const char next = data[kDoctype.size()];
  return equalsIgnoreCase(data.substr(0, kDoctype.size()), kDoctype) &&
         (next == ' ' || next == '>');
}

/// Text holds none of the binary data bytes (MIME Sniffing 7.2 step 4).
bool looksLikeText(std::string_view data) noexcept {
  for (const char c : data) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x08 || byte == 0x0b || (byte >= 0x0e && byte <= 0x1a) ||
        (byte >= 0x1c && byte <= 0x1f)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view sniffContentType(std::string_view body) noexcept {
  const std::string_view data = body.substr(0, kSniffedBodyBytes);
  if (opensWithHtmlDoctype(data)) return "text/html; charset=utf-8";
  if (looksLikeText(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace cfs::http
