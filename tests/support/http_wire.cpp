/*
 * Turns head text into parsed requests and responses back into the bytes a connection would send.
 * Requests go through the real parser, responses through the router and OutgoingResponse, so tests
 * exercise the same layers as a connection does.
 */
#include "support/http_wire.hpp"

#include <gtest/gtest.h>

#include "http/outgoing_response.hpp"
#include "http/request_parser.hpp"
#include "support/response_reader.hpp"

namespace cfs::testing {

http::Request requestFrom(std::string_view head) {
  http::Request request;
  EXPECT_EQ(http::parseRequestHead(head, request).state, http::ParseState::Complete) << head;
  return request;
}

http::Request requestFor(std::string_view requestLine) {
  return requestFrom(std::string(requestLine) + "\r\nHost: x\r\n\r\n");
}

void answer(const http::Router& router, http::Response& response, const http::Request& request) {
  if (const http::RouteHandler* handler = router.route(response, request)) {
    handler->serve(response, request);
  }
}

// Draining the source with no size limit moves it to its end; written bytes come first.
std::string bodyOf(http::Response& response) {
  std::string body = response.writtenBody();
  if (http::BodySource* source = response.source()) {
    while (source->fill(body, std::string::npos)) {
    }
  }
  return body;
}

Wire wireOf(const http::Request* request, http::Response& response, http::RequestBodyOutcome body) {
  Wire wire;
  http::OutgoingResponse outgoing(request, response, body, kTestDate);
  for (;;) {
    // The pieces are views, so they are copied before next() is called again; an empty batch ends
    // the response.
    const std::span<const std::string_view> pieces = outgoing.next();
    if (pieces.empty()) break;
    ++wire.batches;
    for (const std::string_view piece : pieces) wire.bytes += piece;
  }
  wire.closeAfter = outgoing.closeAfter();
  return wire;
}

std::string dechunk(std::string_view wire, bool& complete) {
  ResponseReader reader = ResponseReader::chunkedBody();
  // Bytes after the last chunk also make this false: of "0\r\n\r\nx" the reader takes 5 of 6.
  complete = reader.feed(wire) == wire.size() && reader.done();
  return std::move(reader.body);
}

}  // namespace cfs::testing
