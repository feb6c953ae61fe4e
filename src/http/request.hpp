#pragma once
// A parsed HTTP/1.x request head, as handlers and the connection see it: the request line,
// and of the header fields only what the reply needs, as no handler reads any field.

#include <cstddef>
#include <cstdint>
#include <string>

namespace cfs::http {

/// How a request's body is delimited (RFC 9112 section 6.3).
enum class RequestFraming { None, Length, Chunked };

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

  RequestFraming framing = RequestFraming::None;
  std::uint64_t contentLength = 0;    ///< meaningful when framing == Length
  bool bothLengthAndChunked = false;  ///< Transfer-Encoding and Content-Length were both sent
  // What the client said about the connection; whether it stays is decided in persistence.hpp.
  bool connectionClose = false;       ///< a Connection field lists "close"
  bool connectionKeepAlive = false;   ///< a Connection field lists "keep-alive"
  bool sentTransferEncoding = false;  ///< a Transfer-Encoding field came, whatever the version
  bool expectsContinue = false;       ///< HTTP/1.1 "Expect: 100-continue"

  bool atLeast11() const noexcept {
    return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1);
  }
  /// The connection preface of HTTP/2 in clear text, read as an HTTP/1 request (RFC 9113 3.4).
  bool isHttp2Preface() const noexcept {
    return method == "PRI" && target == "*" && versionMajor == 2 && versionMinor == 0;
  }
  /// The preface as a client sends it: no field lines follow the request line.
  bool isBareHttp2Preface() const noexcept { return isHttp2Preface() && fieldLines == 0; }
};

}  // namespace cfs::http
