#pragma once
// Why a request head is refused.

namespace cfs::http {

/// Every reason a request head is refused; each maps to one canned reply (see replies.hpp).
enum class RequestError {
  None,
  HeadTooLarge,                 ///< 431
  UnsupportedTransferEncoding,  ///< 501 "Unsupported transfer encoding"
  MissingHost,                  ///< 400 "missing required Host header"
  InvalidHeaderName,            ///< 400 "invalid header name"
  InvalidHeaderValue,           ///< 400 "invalid header value"
  MalformedHost,                ///< 400 "malformed Host header"
  VersionNotSupported,          ///< 505, a well-formed HTTP-version other than 1.0 and 1.1
  BadRequest,                   ///< plain 400, anything else that cannot be read
};

}  // namespace cfs::http
