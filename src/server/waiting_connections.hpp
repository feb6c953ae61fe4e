#pragma once
// The connections that wait on their client with no request being served: idle keep-alive ones,
// and those whose request head has not ended. Nothing times out, so two things bound what such a
// crowd can take from everyone else:
// - Room for a fresh client. When accept fails for want of descriptors, the longest-waiting of
//   them are closed, idle ones first, then unfinished heads, with no reply and no log line. A
//   connection whose head is complete (its handler runs, its reply is unsent) is never among
//   them.
// - The memory of unfinished heads. While a head waits for more bytes it holds its read buffer
//   beyond the first block and, once its request line has ended, that line's parts. The heads
//   that wait are kept within one bound: when it would be passed, the largest of them is refused
//   with the 431 of a head over the limit. A head refused or closed holds its bytes until its
//   own coroutine runs, and under a flood many wait for that at once; so a second bound counts
//   them too, and when it would be passed, the head that would grow is refused itself.
//
// Who touches what. A connection's own coroutine registers it, moves it between the two kinds,
// and unregisters it before it closes its socket, each step under the registry's lock, on
// whichever thread runs the coroutine. Another thread that decides about a waiting connection
// (the accept loop, or a connection whose head would pass the bound) does two things only, both
// under that lock: it takes the connection out of the lists and sets its verdict, and it shuts
// the connection's socket down with shutdown(2). That call acts on the descriptor in the kernel
// and touches no object of the connection; the descriptor is still open then, since its owner
// closes it only after unregistering. The shutdown ends the connection's pending peek or read
// with the end of the stream, or with bytes already there, and the connection reads its verdict
// on its own thread: it closes, or sends the refusal. So a connection's socket object, buffer
// and reply are only ever touched by its own coroutine, as task.hpp requires.
//
// A request that arrives whole after an idle wait costs two short locked steps: into the idle
// list and out of it. Every step is O(1); the records live in the connections' own frames.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "server/intrusive_list.hpp"
#include "server/spin_lock.hpp"

namespace cfs::server {

/// Bytes that the unfinished heads that wait may hold together: 32 heads of the largest size at
/// once, and small beside the memory of even a small box. One head of up to the limit is served
/// as before while others hold little.
inline constexpr std::size_t kMaxWaitingHeadBytes = 32 << 20;
/// Bytes that unfinished heads may hold in all, those refused or closed that have not yet given
/// their bytes back included.
inline constexpr std::size_t kMaxUnfinishedHeadBytes = 2 * kMaxWaitingHeadBytes;
/// Waiting connections closed at most for each accept that fails for want of descriptors.
inline constexpr std::size_t kMostClosedForRoom = 64;

/// What was decided about a waiting connection while it waited.
enum class Verdict : std::uint8_t {
  None,    ///< nothing: it goes on
  Close,   ///< closed to make room for a fresh client: it ends with no reply
  Refuse,  ///< its head would pass a bound of what heads hold: it gets the 431
};

class WaitingConnections;

/// Links of a connection in the idle list or the list of unfinished heads.
struct WaitLinks : ListLinks {};
/// Links of an unfinished head in the list of its size class.
struct SizeLinks : ListLinks {};

/// One connection's place among the waiting ones, kept in the connection's own frame. Only the
/// connection's coroutine calls its members; it is taken out of every list when destroyed.
class WaitingConnection : private WaitLinks, private SizeLinks {
 public:
  /// A connection whose socket has `descriptor`, in no list yet.
  WaitingConnection(WaitingConnections& all, int descriptor) noexcept
      : all_(all), descriptor_(descriptor) {}
  ~WaitingConnection();
  WaitingConnection(const WaitingConnection&) = delete;
  WaitingConnection& operator=(const WaitingConnection&) = delete;

  /// The connection waits for its client's next request; false when a verdict came first, and
  /// it is then to end.
  inline bool beginIdle() noexcept;
  /// The idle wait has ended: the verdict given meanwhile.
  inline Verdict endIdle() noexcept;
  /// The head is unfinished and holds `bytes` while it waits for more: counted toward the
  /// bounds, in the list of unfinished heads from the first call on. The verdict for this
  /// connection, which may be refused here itself.
  Verdict holdHead(std::size_t bytes) noexcept;
  /// The head that waited has ended, or was decided about and has given its bytes back: the
  /// verdict given meanwhile.
  inline Verdict endHead() noexcept;
  /// The verdict so far; safe to read at any time, without the lock.
  Verdict verdict() const noexcept { return verdict_.load(std::memory_order_acquire); }

 private:
  friend class WaitingConnections;
  /// Decided: out of the lists, its verdict given, its bytes counted until it gives them back.
  enum class Place : std::uint8_t { None, Idle, Head, Decided };

  WaitingConnections& all_;
  const int descriptor_;
  /// Touched by the connection's coroutine only: it may be in a list, or decided about with
  /// bytes still counted, so that leaving takes the lock.
  bool registered_ = false;
  // Guarded by the registry's lock.
  Place place_ = Place::None;
  std::size_t heldBytes_ = 0;
  /// Set under the registry's lock, before the socket is shut down.
  std::atomic<Verdict> verdict_{Verdict::None};
};

/// The waiting connections of one server, in the order they began to wait.
class WaitingConnections {
 public:
  /// How a verdict reaches a connection while it waits: shuts its socket down for reading
  /// (Refuse) or both ways (Close), so that its peek or read ends.
  using Wake = void (*)(int descriptor, Verdict verdict) noexcept;
  static void shutDown(int descriptor, Verdict verdict) noexcept;

  explicit WaitingConnections(std::size_t maxWaitingBytes = kMaxWaitingHeadBytes,
                              std::size_t maxBytes = kMaxUnfinishedHeadBytes,
                              Wake wake = shutDown) noexcept
      : maxWaitingBytes_(maxWaitingBytes), maxBytes_(maxBytes), wake_(wake) {}
  WaitingConnections(const WaitingConnections&) = delete;
  WaitingConnections& operator=(const WaitingConnections&) = delete;

  /// Closes up to `most` waiting connections to make room: idle ones, then unfinished heads,
  /// the longest-waiting first. Returns how many.
  std::size_t closeForRoom(std::size_t most) noexcept;
  /// Bytes the unfinished heads that wait hold now, as counted.
  std::size_t waitingBytes() const noexcept;
  /// Bytes all unfinished heads hold now, those decided about included.
  std::size_t heldBytes() const noexcept;

 private:
  friend class WaitingConnection;
  using Lock = std::lock_guard<SpinLock>;
  /// Size classes of held bytes: class c holds heads of 2^(c-1) to 2^c - 1 bytes.
  static constexpr std::size_t kSizeClasses = 48;

  inline bool beginIdle(WaitingConnection& connection) noexcept;
  inline Verdict endIdle(WaitingConnection& connection) noexcept;
  Verdict holdHead(WaitingConnection& connection, std::size_t bytes) noexcept;
  Verdict endHead(WaitingConnection& connection) noexcept;
  void leave(WaitingConnection& connection) noexcept;

  /// Takes `connection` out of its lists and its bytes out of the counts, under the lock.
  void takeOut(WaitingConnection& connection) noexcept;
  /// Takes `connection` out of its lists; its bytes then count among the decided, under the
  /// lock.
  void unlink(WaitingConnection& connection) noexcept;
  /// Counts `bytes` for the waiting head `connection`, and puts it into the list of their size
  /// class when there are any.
  void setHeld(WaitingConnection& connection, std::size_t bytes) noexcept;
  static std::size_t sizeClass(std::size_t bytes) noexcept;
  /// The unfinished head in the highest size class that has one, the longest there first.
  WaitingConnection* largestHead() noexcept;
  /// Takes `connection` out of its lists, gives it `verdict` and wakes it unless it is
  /// `caller`, under the lock.
  void decide(WaitingConnection& connection, Verdict verdict,
              const WaitingConnection* caller) noexcept;

  const std::size_t maxWaitingBytes_;
  const std::size_t maxBytes_;
  const Wake wake_;
  /// Held for a few list steps, and for a shutdown(2) call for each connection decided about.
  mutable SpinLock lock_;
  // Guarded by lock_.
  IntrusiveList<WaitLinks> idle_;
  IntrusiveList<WaitLinks> heads_;
  IntrusiveList<SizeLinks> bySize_[kSizeClasses];
  std::size_t waitingBytes_ = 0;  ///< held by the heads in heads_
  std::size_t decidedBytes_ = 0;  ///< held by heads decided about and not yet given back
};

// Every request that waits takes these two steps, so they are inline.

bool WaitingConnection::beginIdle() noexcept {
  registered_ = true;
  return all_.beginIdle(*this);
}

Verdict WaitingConnection::endIdle() noexcept {
  registered_ = false;
  return all_.endIdle(*this);
}

Verdict WaitingConnection::endHead() noexcept {
  registered_ = false;
  return all_.endHead(*this);
}

bool WaitingConnections::beginIdle(WaitingConnection& connection) noexcept {
  const Lock lock(lock_);
  if (connection.verdict_.load(std::memory_order_relaxed) != Verdict::None) return false;
  idle_.pushBack(connection);
  connection.place_ = WaitingConnection::Place::Idle;
  return true;
}

Verdict WaitingConnections::endIdle(WaitingConnection& connection) noexcept {
  const Lock lock(lock_);
  // Still in the idle list: nothing was decided about it.
  if (connection.place_ == WaitingConnection::Place::Idle) {
    idle_.remove(connection);
    connection.place_ = WaitingConnection::Place::None;
    return Verdict::None;
  }
  takeOut(connection);
  return connection.verdict_.load(std::memory_order_relaxed);
}

}  // namespace cfs::server
