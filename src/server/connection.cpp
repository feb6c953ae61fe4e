#include "server/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "http/chunked_reader.hpp"
#include "http/framing.hpp"
#include "http/http_date.hpp"
#include "http/limits.hpp"
#include "http/outgoing_response.hpp"
#include "http/persistence.hpp"
#include "http/replies.hpp"
#include "http/request.hpp"
#include "http/request_parser.hpp"
#include "http/response.hpp"
#include "server/handler_failure.hpp"
#include "server/log.hpp"
#include "server/memory_policy.hpp"
#include "server/operations.hpp"
#include "server/read_buffer.hpp"
#include "server/waiting_connections.hpp"

namespace cfs::server {

namespace {

using asio::ip::tcp;
using http::kMaxDrainedBytes;
using http::kMaxSkippedBodyBytes;
using http::ParseResult;
using http::ParseState;
using http::Request;
using http::RequestBodyOutcome;
using http::Response;

/// Reads what the client sent next into `buffer`; false on end of stream or failure.
Task<bool> readMore(tcp::socket& socket, ReadBuffer& buffer, std::size_t growUpTo) {
  const asio::mutable_buffer room = buffer.room(growUpTo);
  if (room.size() == 0) co_return false;
  const auto [error, count] = co_await readSome(socket, room);
  buffer.commit(count);
  co_return !error;
}

/// Reads the bytes that a peek has just seen, at once: the peek's own trip through the event loop
/// stands for the read's, so that waiting without a buffer costs one system call, not a second
/// operation. False on end of stream or failure; where nothing is there after all, it waits.
Task<bool> readPeekedBytes(tcp::socket& socket, ReadBuffer& buffer) {
  const asio::mutable_buffer room = buffer.room(kMaxBufferBytes);
  for (;;) {
    const ssize_t count = ::recv(socket.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (count > 0) {
      buffer.commit(static_cast<std::size_t>(count));
      co_return true;
    }
    if (count == 0) co_return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    co_return co_await readMore(socket, buffer, kMaxBufferBytes);
  }
}

/// The heap bytes of the request line's parts, which a head keeps from the end of its request
/// line on; a short part lives inside its string.
std::size_t requestLineBytes(const Request& request) noexcept {
  constexpr std::size_t kInPlace = std::string().capacity();
  const auto onHeap = [](const std::string& part) {
    return part.capacity() > kInPlace ? part.capacity() + 1 : 0;
  };
  return onHeap(request.method) + onHeap(request.target) + onHeap(request.escapedPath) +
         onHeap(request.path) + onHeap(request.rawQuery);
}

/// How a head decided about while it waited ends: refused as one over the limit, once it has
/// given back what it held, or closed in silence with the connection.
std::optional<ParseResult> endDecidedHead(Verdict verdict, ReadBuffer& buffer, Request& request,
                                          WaitingConnection& waiting) {
  if (verdict != Verdict::Refuse) return std::nullopt;
  buffer.consume(buffer.size());
  buffer.releaseIfEmpty();
  request = Request{};
  waiting.endHead();
  return ParseResult{ParseState::Error, 0, 0, http::RequestError::HeadTooLarge};
}

/// Reads until a head is complete or refused; nullopt when the client ended the stream or the
/// connection failed before that, or it was closed to make room. The parser takes each field
/// line as it arrives and keeps only what the reply needs, so the buffer holds the request line
/// and little more; bytes of a pipelined request may already be buffered, and the bytes after
/// the head stay there. A head that has to wait for more bytes counts among the unfinished
/// heads until it ends, with what it holds meanwhile.
Task<std::optional<ParseResult>> readHead(tcp::socket& socket, ReadBuffer& buffer, Request& request,
                                          WaitingConnection& waiting) {
  http::HeadProgress progress;
  bool waited = false;
  for (;;) {
    const ParseResult result = http::parseRequestHead(buffer.data(), request, progress);
    buffer.consume(result.taken);
    if (result.state != ParseState::Incomplete) {
      // A head that has ended is served, whatever was decided about it meanwhile, unless the
      // connection was closed to make room: its client then gets nothing.
      if (waited && waiting.endHead() == Verdict::Close) co_return std::nullopt;
      co_return result;
    }
    // What a long request line needed goes back once it has been taken.
    buffer.shrink();
    // Counted before the buffer grows for the next read.
    waited = true;
    const Verdict verdict =
        waiting.holdHead(buffer.extraBytesForRoom(kMaxBufferBytes) + requestLineBytes(request));
    if (verdict != Verdict::None) co_return endDecidedHead(verdict, buffer, request, waiting);
    const bool more = co_await readMore(socket, buffer, kMaxBufferBytes);
    // A verdict ends the read with the end of the stream, or with what had come.
    if (const Verdict now = waiting.verdict(); now != Verdict::None) {
      co_return endDecidedHead(now, buffer, request, waiting);
    }
    if (!more) co_return std::nullopt;
  }
}

/// Drops `count` bytes of body, buffered ones first; false when the client ended first.
Task<bool> discardBody(tcp::socket& socket, ReadBuffer& buffer, std::uint64_t count) {
  for (;;) {
    const std::size_t taken =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
    buffer.consume(taken);
    count -= taken;
    if (count == 0) co_return true;
    if (!co_await readMore(socket, buffer, kNoGrowth)) co_return false;
  }
}

/// Reads and drops a chunked body, leaving the bytes after it buffered for the next request.
Task<RequestBodyOutcome> discardChunkedBody(tcp::socket& socket, ReadBuffer& buffer) {
  http::ChunkedDecoder decoder;
  std::uint64_t dataBytes = 0;
  for (;;) {
    std::size_t used = 0;
    const http::ChunkedDecoder::State state = decoder.feed(buffer.data(), used, dataBytes);
    buffer.consume(used);
    if (dataBytes > kMaxSkippedBodyBytes) co_return RequestBodyOutcome::TooLargeToRead;
    if (state == http::ChunkedDecoder::State::Done) co_return RequestBodyOutcome::Read;
    // After a broken body or a missing end, what follows cannot be read as the next request.
    if (state == http::ChunkedDecoder::State::Error ||
        !co_await readMore(socket, buffer, kNoGrowth)) {
      co_return RequestBodyOutcome::Unreadable;
    }
  }
}

/// Reads and drops the body before the handler runs, so that the head of the reply can tell
/// whether the connection stays and the next request on it can be read; gives up where that
/// would cost too much or cannot work.
Task<RequestBodyOutcome> skipBody(tcp::socket& socket, ReadBuffer& buffer, const Request& request) {
  const bool hasBody =
      request.framing == http::RequestFraming::Chunked ||
      (request.framing == http::RequestFraming::Length && request.contentLength > 0);
  // A connection that closes after this reply needs no skipping: closing drains the body.
  if (!hasBody || http::requestEndsConnection(request)) co_return RequestBodyOutcome::Read;
  // Without a 100 Continue the client may never send the body (RFC 9110 section 10.1.1).
  if (request.expectsContinue) co_return RequestBodyOutcome::Unreadable;
  if (request.framing == http::RequestFraming::Chunked)
    co_return co_await discardChunkedBody(socket, buffer);
  if (request.contentLength >= kMaxSkippedBodyBytes) co_return RequestBodyOutcome::TooLargeToRead;
  if (!co_await discardBody(socket, buffer, request.contentLength)) {
    co_return RequestBodyOutcome::Unreadable;
  }
  co_return RequestBodyOutcome::Read;
}

/// Runs `handler`; false after it failed, which is logged with the client's address.
bool callHandler(const http::RouteHandler& handler, Response& response, const Request& request,
                 const std::string& remoteAddr) {
  try {
    handler.serve(response, request);
    return true;
  } catch (...) {
    logHandlerFailure(remoteAddr);
  }
  return false;
}

/// Runs `handler`, in a file-work slot when it reads files for `request`; false after it
/// failed, or when the client went away while the request waited for a slot.
Task<bool> runHandler(const http::RouteHandler& handler, Response& response, const Request& request,
                      tcp::socket& socket, const std::string& remoteAddr, ServingThreads& threads) {
  // A reply that reads no file never waits behind slow ones.
  if (!handler.readsFiles(request)) co_return callHandler(handler, response, request, remoteAddr);
  const ServingThreads::FileWorkSlot slot = co_await threads.enterFileWork(socket);
  if (!slot) co_return false;
  co_return callHandler(handler, response, request, remoteAddr);
}

enum class Sent {
  Whole,
  WholeThenClose,
  Failed,
  /// The body could not be made before anything was sent: the reply is to be made again.
  RemakeReply,
};

/// What is left of `pieces` once `written` bytes of them went out; empty pieces are skipped.
std::span<asio::const_buffer> skipWritten(std::span<asio::const_buffer> pieces,
                                          std::size_t written) noexcept {
  while (!pieces.empty() && written >= pieces.front().size()) {
    written -= pieces.front().size();
    pieces = pieces.subspan(1);
  }
  if (!pieces.empty()) pieces.front() += written;
  return pieces;
}

/// Ends the connection so that the client sees a failure, never a clean end: a body that runs
/// to the end of the connection ends with a reset (SO_LINGER 0), a chunked body without its last
/// chunk.
void failTransfer(tcp::socket& socket, http::ResponseCoding coding) noexcept {
  if (coding != http::ResponseCoding::UntilClose) return;
  const linger reset{1, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

/// Sends `response` to `request` (null for a refusal), each batch made once the one before it
/// went out. A body that fails while it is made is a handler failure: logged, and the reply
/// ends there. A body that could not be made whole ends the transfer as a failure.
Task<Sent> send(tcp::socket& socket, const Request* request, Response& response,
                RequestBodyOutcome body, const std::string& remoteAddr, ServingThreads& threads) {
  http::OutgoingResponse outgoing(request, response, body, http::httpDateNow());
  std::array<asio::const_buffer, http::kMostPieces> buffers;
  for (;;) {
    // A batch that reads files is made inside file work, given back before the batch is
    // written, so that a client that takes its time holds none.
    std::optional<ServingThreads::FileWorkSlot> slot;
    if (outgoing.readsFiles()) {
      slot.emplace(co_await threads.enterFileWork(socket));
      if (!*slot) co_return Sent::Failed;
    }
    std::span<const std::string_view> pieces;
    try {
      pieces = outgoing.next();
    } catch (...) {
      logHandlerFailure(remoteAddr);
      co_return Sent::Failed;
    }
    slot.reset();
    switch (outgoing.failure()) {
      case http::OutgoingResponse::Failure::None:
        break;
      case http::OutgoingResponse::Failure::BeforeHead:
        co_return Sent::RemakeReply;
      case http::OutgoingResponse::Failure::AfterHead:
        failTransfer(socket, outgoing.coding());
        co_return Sent::Failed;
    }
    if (pieces.empty()) break;
    for (std::size_t i = 0; i < pieces.size(); ++i) buffers[i] = asio::buffer(pieces[i]);
    std::span<asio::const_buffer> unsent = skipWritten(std::span(buffers.data(), pieces.size()), 0);
    while (!unsent.empty()) {
      const auto [error, written] = co_await writeSome(socket, unsent);
      // A socket that takes nothing without an error would have the loop spin.
      if (error || written == 0) co_return Sent::Failed;
      unsent = skipWritten(unsent, written);
    }
  }
  co_return outgoing.closeAfter() ? Sent::WholeThenClose : Sent::Whole;
}

/// Stops sending, then reads what the client still sends, so that unread request bytes do not
/// make the kernel reset the connection and destroy the reply before the client has read it.
Task<void> closeGracefully(tcp::socket& socket, ReadBuffer& buffer) {
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  buffer.consume(buffer.size());
  // What a long head needed is not kept while the client takes its time to leave.
  buffer.shrink();
  std::size_t drained = 0;
  while (drained <= kMaxDrainedBytes) {
    const auto [error, count] = co_await readSome(socket, buffer.room(kNoGrowth));
    if (error) break;
    drained += count;
  }
  socket.close(ignored);
}

/// Serves the request whose first bytes are buffered; false once the connection is to end.
Task<bool> serveRequest(tcp::socket& socket, ReadBuffer& buffer, const std::string& remoteAddr,
                        const http::Router& router, ServingThreads& threads,
                        WaitingConnection& waiting) {
  // From a request's first byte until its reply went out the connection is busy.
  const BusyConnection busy;
  Request request;
  const std::optional<ParseResult> head = co_await readHead(socket, buffer, request, waiting);
  if (!head) co_return false;
  if (head->state == ParseState::Error) {
    // Nothing of a refused head is kept while the refusal goes out.
    request = Request{};
    Response refusal;
    http::refusal(refusal, head->error);
    if (co_await send(socket, nullptr, refusal, RequestBodyOutcome::Unreadable, remoteAddr,
                      threads) != Sent::Failed) {
      co_await closeGracefully(socket, buffer);
    }
    co_return false;
  }
  const RequestBodyOutcome body = co_await skipBody(socket, buffer, request);

  // A reply whose body changed under it before anything was sent is made again, from the
  // handler on, a bounded number of times; then the connection ends without a reply.
  for (int attempt = 1; attempt <= http::kMostReplyAttempts; ++attempt) {
    Response response;
    if (const http::RouteHandler* handler = router.route(response, request)) {
      // A failed handler leaves nothing worth sending; closing drops the connection at once.
      if (!co_await runHandler(*handler, response, request, socket, remoteAddr, threads)) {
        co_return false;
      }
    }
    switch (co_await send(socket, &request, response, body, remoteAddr, threads)) {
      case Sent::Whole:
        co_return true;
      case Sent::WholeThenClose:
        co_await closeGracefully(socket, buffer);
        co_return false;
      case Sent::RemakeReply:
        continue;
      case Sent::Failed:
        co_return false;
    }
  }
  co_return false;
}

Task<void> serveRequests(tcp::socket& socket, const std::string& remoteAddr,
                         const http::Router& router, ServingThreads& threads,
                         WaitingConnection& waiting) {
  ReadBuffer buffer;
  std::byte peeked{};
  for (;;) {
    if (buffer.size() == 0) {
      // Idle: the connection holds no buffer, nor the frames of a request, until the next
      // request's first bytes are there. A pipelined request needs no wait. Meanwhile it may
      // be closed to make room for a fresh client.
      buffer.releaseIfEmpty();
      if (!waiting.beginIdle()) co_return;
      const auto [error, count] = co_await waitForBytes(socket, peeked);
      if (waiting.endIdle() != Verdict::None || error) co_return;
      if (!co_await readPeekedBytes(socket, buffer)) co_return;
    }
    if (!co_await serveRequest(socket, buffer, remoteAddr, router, threads, waiting)) co_return;
  }
}

}  // namespace

Detached serveConnection(tcp::socket socket, std::string remoteAddr, const http::Router& router,
                         ServingThreads& threads, WaitingConnections& waitingConnections) {
  const OpenConnection open;
  try {
    // The accept loop only queues the connection: whatever the connection does, its handler
    // included, runs as a step of its own.
    co_await continueOn(socket.get_executor());
    // Out of every list again before the socket closes, whichever way the connection ends.
    WaitingConnection waiting(waitingConnections, socket.native_handle());
    co_await serveRequests(socket, remoteAddr, router, threads, waiting);
  } catch (...) {
    // Out of memory, or any other failure of the layer itself: this connection ends, and
    // nothing else is touched.
  }
  std::error_code ignored;
  socket.close(ignored);
}

}  // namespace cfs::server
