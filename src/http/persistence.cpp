/*
 * Settles whether a connection outlives its reply and which Connection value announces that. Two
 * predicates judge the request alone; decidePersistence joins them with the reply's framing and
 * the fate of the request's body. No state is kept between calls.
 */
#include "http/persistence.hpp"

#include <string>

#include "http/chars.hpp"

namespace cfs::http {

namespace {

bool isHttp10(const Request& request) noexcept {
  return request.versionMajor == 1 && request.versionMinor == 0;
}

}  // namespace

bool requestEndsConnection(const Request& request) noexcept {
  // The preface carries version 2.0, so without this test it could pass below as a request that
  // stays.
  if (request.isBareHttp2Preface()) return true;
  if (isHttp10(request)) {
    return request.connectionClose || !request.connectionKeepAlive || request.sentTransferEncoding;
  }
  return request.connectionClose;
}

bool http10AsksToStay(const Request& request) noexcept {
  return isHttp10(request) && request.connectionKeepAlive && !request.connectionClose &&
         !request.sentTransferEncoding;
}

Persistence decidePersistence(const Request& request, const Response& response,
                              RequestBodyOutcome body, ResponseCoding coding,
                              bool shortOfDeclared) {
  Persistence out;
  const bool http11 = request.atLeast11();
  const std::string* connection = response.header("Connection");
  const bool noBody = request.method == "HEAD" || !bodyAllowedForStatus(response.status());
  const bool delimited = coding == ResponseCoding::Length || coding == ResponseCoding::Chunked;
  const bool keepAlive10 = http10AsksToStay(request) && (noBody || delimited);
  // keepAlive10 is needed here because http11 is false for HTTP/1.0; the later terms close even a
  // connection it would keep.
  out.closeAfter = (!keepAlive10 && (!http11 || requestEndsConnection(request))) ||
                   coding == ResponseCoding::UntilClose || shortOfDeclared ||
                   body != RequestBodyOutcome::Read || request.bothLengthAndChunked ||
                   (connection != nullptr && *connection == "close");
  // A body left unread for its size is said even to HTTP/1.0, which closes anyway.
  const bool forceCloseField = body == RequestBodyOutcome::TooLargeToRead;
  if (out.closeAfter) {
    const bool handlerSaysClose = connection != nullptr && listHasToken(*connection, "close");
    if (forceCloseField || !handlerSaysClose) {
      out.dropHandlerField = true;
      // A closing HTTP/1.0 reply otherwise gets no field, though a handler's contrary value is
      // still dropped.
      if (http11 || forceCloseField) out.field = "close";
    }
  } else if (keepAlive10 && connection == nullptr) {
    // HTTP/1.0 closes by default, so staying must be announced; HTTP/1.1 needs no field for it.
    out.field = "keep-alive";
  }
  return out;
}

}  // namespace cfs::http
