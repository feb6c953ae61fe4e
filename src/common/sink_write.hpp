#pragma once
// Writing to a descriptor that other processes read, such as standard error: a pipe whose
// reader may stop reading, or may have gone.
//
// A pipe without a reader fails the write with EPIPE and sends the writing thread SIGPIPE, whose
// default ends the process. The writing thread blocks SIGPIPE for the write alone and takes back
// the signal that the write raised: the bytes are dropped and the process lives on. The
// process's signal dispositions stay as they are, and so do the masks of the other threads and,
// once the write is done, this thread's own, so that no thread started later inherits a change.

#include <sys/uio.h>

#include <chrono>
#include <optional>
#include <span>

namespace cfs {

using SinkDeadline = std::optional<std::chrono::steady_clock::time_point>;

/// Writes all of `parts` to `sink`, each call going on where the one before stopped; true when
/// everything went out. A failed write drops the rest. Without a deadline it waits for as long
/// as the sink takes; with one it gives up once the sink has taken nothing until then.
///
/// The descriptor stays in blocking mode, which is a property of the open file that every
/// process sharing it would see. Instead each write waits for poll(2) to find the sink
/// writable, and takes at most PIPE_BUF bytes, which a pipe with room takes at once; only
/// another writer that fills the pipe between the two calls can hold it beyond the deadline.
bool writeToSink(int sink, std::span<iovec> parts, SinkDeadline deadline) noexcept;

}  // namespace cfs
