#include "http/target.hpp"

#include <algorithm>

#include "common/ascii.hpp"
#include "common/percent_decode.hpp"
#include "http/chars.hpp"

namespace cfs::http {

namespace {

// Bytes a host may carry unescaped in the authority of an absolute-form target: reg-name and
// IP-literal characters, ":" for the port, and "<", ">" and '"', which clients send unescaped.
constexpr ByteSet kAuthorityHostChar = alphanumericAnd("-._~!$&'()*+,;=:[]<>\"");

// userinfo = *( unreserved / pct-encoded / sub-delims / ":" ), and "@", since the host starts
// after the last "@" (RFC 3986 3.2.1).
constexpr ByteSet kUserinfoChar = alphanumericAnd("-._~!$&'()*+,;=:%@");

bool isControl(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// Bytes outside ASCII pass: hosts may be internationalised names sent as they are.
bool allowedInHost(char c) noexcept {
  return static_cast<unsigned char>(c) >= 0x80 || holds(kAuthorityHostChar, c);
}

// A host or the part of an IPv6 literal around its zone: only bytes outside ASCII may be
// escaped, apart from "%25" (RFC 3986 3.2.2, RFC 6874 2).
bool validHostPart(std::string_view host) noexcept {
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      const int byte = escapedByteAt(host, i);
      if (byte < 0) return false;
      if (byte < 0x80 && host.substr(i, 3) != "%25") return false;
      i += 2;
    } else if (!allowedInHost(host[i])) {
      return false;
    }
  }
  return true;
}

// A zone identifier may escape only what it could have written as it is, and blanks.
bool validZone(std::string_view zone) noexcept {
  for (std::size_t i = 0; i < zone.size(); ++i) {
    if (zone[i] == '%') {
      const int byte = escapedByteAt(zone, i);
      if (byte < 0) return false;
      if (zone.substr(i, 3) != "%25" && byte != ' ' && !allowedInHost(static_cast<char>(byte))) {
        return false;
      }
      i += 2;
    } else if (!allowedInHost(zone[i])) {
      return false;
    }
  }
  return true;
}

// port = *DIGIT, after a colon; no port at all is fine too.
bool validOptionalPort(std::string_view colonPort) noexcept {
  if (colonPort.empty()) return true;
  if (colonPort.front() != ':') return false;
  const std::string_view port = colonPort.substr(1);
  return std::all_of(port.begin(), port.end(), isDigit);
}

bool validHost(std::string_view host) noexcept {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      return validHostPart(host.substr(0, zone)) && validZone(host.substr(zone, close - zone)) &&
             validHostPart(host.substr(close));
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  return validHostPart(host);
}

bool validAuthority(std::string_view authority) noexcept {
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return validHost(authority);
  if (!validHost(authority.substr(at + 1))) return false;
  const std::string_view userinfo = authority.substr(0, at);
  return allIn(kUserinfoChar, userinfo) && escapesValid(userinfo);
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) (RFC 3986 3.1). Empty when the target
// does not begin with a scheme and a colon.
struct SchemeSplit {
  bool ok = true;
  std::string_view scheme;
  std::string_view rest;
};

SchemeSplit splitScheme(std::string_view target) noexcept {
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return {false, {}, {}};
      return {true, target.substr(0, i), target.substr(i + 1)};
    }
    break;
  }
  return {true, {}, target};
}

}  // namespace

std::string escapePath(std::string_view path) {
  std::string escaped;
  escaped.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (holds(kPathChar, c)) {
      escaped.push_back(c);
    } else {
      escaped.push_back('%');
      escaped.push_back(kUpperHexDigits[byte >> 4]);
      escaped.push_back(kUpperHexDigits[byte & 0x0f]);
    }
  }
  return escaped;
}

std::optional<Target> parseTarget(std::string_view method, std::string_view target) {
  if (target.empty()) return std::nullopt;
  for (const char c : target) {
    if (isControl(c)) return std::nullopt;
  }
  Target out;
  if (target == "*") {
    out.escapedPath = "*";
    out.path = out.escapedPath;
    return out;
  }

  // CONNECT names a host and port (RFC 9112 3.2.3); read it as the authority of a URL.
  const bool authorityForm = method == "CONNECT" && target.front() != '/';
  std::string_view rest = target;
  bool absolute = authorityForm;
  if (!authorityForm) {
    const SchemeSplit split = splitScheme(target);
    if (!split.ok) return std::nullopt;
    absolute = !split.scheme.empty();
    rest = split.rest;
  }

  // A "#" is not special here: user agents never send a fragment (RFC 9112 3.2).
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    out.rawQuery = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  if (authorityForm || (absolute && rest.substr(0, 2) == "//")) {
    if (!authorityForm) rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (!validAuthority(rest.substr(0, slash))) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else if (rest.empty() || rest.front() != '/') {
    // A rootless absolute URI ("urn:x") carries no path for this server; anything else that
    // does not begin with "/" is no request-target.
    if (!absolute) return std::nullopt;
    return out;
  }

  std::optional<std::string> decoded = percentDecode(rest);
  if (!decoded) return std::nullopt;
  out.path = std::move(*decoded);
  out.escapedPath = escapePath(rest);
  return out;
}

}  // namespace cfs::http
