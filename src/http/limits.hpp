#pragma once
// Every size the HTTP layer bounds, in one place: what a client may make the server hold or
// read, and how replies are cut. Two bounds that are not the HTTP layer's live beside their
// code: the query's separators (web/query.cpp) and the read buffer, whose limit follows from
// kMaxHeadBytes (server/read_buffer.hpp).

#include <cstddef>
#include <cstdint>

namespace cfs::http {

// ---- Requests ----

/// Largest request head: request line, header fields and the empty line that ends them.
inline constexpr std::size_t kMaxHeadBytes = 1048576 + 4096;
/// Longest chunk-size line or trailer line of a chunked request body, line end included.
inline constexpr std::size_t kMaxRequestChunkLineBytes = 4096;
/// Most hex digits of a chunk size, leading zeros included: more than a 64-bit size can have.
inline constexpr std::size_t kMaxChunkSizeDigits = 16;
/// Unread request bodies are read and dropped, so that the connection can be reused, while they
/// stay below this size: a declared length that reaches it, or chunk data beyond it, is left
/// unread and the connection closes after the reply.
inline constexpr std::uint64_t kMaxSkippedBodyBytes = 256 * 1024;
/// What a closing connection still reads from a client that goes on sending, so that unread
/// bytes do not make the kernel reset the connection before the client has read the reply.
inline constexpr std::size_t kMaxDrainedBytes = 256 * 1024;

// ---- Replies ----

/// Body bytes held before the head is sent: a body that ends within them gets Content-Length.
inline constexpr std::size_t kMaxBufferedBody = 2048;
/// Body bytes the layer looks at to recognise the body's type.
inline constexpr std::size_t kSniffedBodyBytes = 512;
/// Times a reply is made at most when its body changes under it before its head is sent (a
/// log rewritten while it is read again for the reply).
inline constexpr int kMostReplyAttempts = 3;
/// Body bytes gathered into one batch, and so into one chunk of chunked coding: an unsent reply
/// holds at most this much rendered body besides the data it is made from.
inline constexpr std::size_t kSendBatchBytes = 64 * 1024;

}  // namespace cfs::http
