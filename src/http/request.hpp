#pragma once
// A parsed HTTP/1.x request head, as handlers and the connection see it: the request line,
// and of the header fields only what the reply needs, as no handler reads any field.

#include <cstddef>
#include <cstdint>
#include <string>

namespace cfs::http {

/// How the request body is delimited (RFC 9112 section 6.3).
enum class BodyKind { None, Length, Chunked };

struct Request {
  std::string method;       ///< token, case-sensitive
  std::string target;       ///< request-target exactly as sent
  std::string escapedPath;  ///< path in percent-escaped form; "*" for the asterisk target,
                            ///< empty for CONNECT host:port and absolute-form without a path
  std::string path;         ///< escapedPath percent-decoded (an escaped "/" becomes "/")
  std::string rawQuery;     ///< text after the first "?" of the target, as sent
  int versionMajor = 1;
  int versionMinor = 1;
  std::size_t fieldLines = 0;  ///< header field lines sent

  BodyKind bodyKind = BodyKind::None;
  std::uint64_t contentLength = 0;    ///< meaningful when bodyKind == Length
  bool bothLengthAndChunked = false;  ///< Transfer-Encoding and Content-Length were both sent
  bool wantsClose = false;         ///< HTTP/1.1 "Connection: close", or HTTP/1.0 without keep-alive
  bool keepAliveOnHttp10 = false;  ///< HTTP/1.0 with "Connection: keep-alive"
  bool expectsContinue = false;    ///< HTTP/1.1 "Expect: 100-continue"

  bool atLeast11() const noexcept {
    return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1);
  }
};

}  // namespace cfs::http
