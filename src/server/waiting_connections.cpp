#include "server/waiting_connections.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <bit>

namespace cfs::server {

WaitingConnection::~WaitingConnection() {
  // A connection in no list can be reached by no other thread.
  if (registered_) all_.leave(*this);
}

Verdict WaitingConnection::holdHead(std::size_t bytes) noexcept {
  registered_ = true;
  return all_.holdHead(*this, bytes);
}

void WaitingConnections::shutDown(int descriptor, Verdict verdict) noexcept {
  // A refused head still sends its reply; a connection closed for room sends nothing more.
  ::shutdown(descriptor, verdict == Verdict::Refuse ? SHUT_RD : SHUT_RDWR);
}

std::size_t WaitingConnections::closeForRoom(std::size_t most) noexcept {
  const Lock lock(lock_);
  std::size_t closed = 0;
  while (closed < most) {
    WaitLinks* next = idle_.popFront();
    if (next == nullptr) next = heads_.popFront();
    if (next == nullptr) break;
    decide(static_cast<WaitingConnection&>(*next), Verdict::Close, nullptr);
    ++closed;
  }
  return closed;
}

std::size_t WaitingConnections::waitingBytes() const noexcept {
  const Lock lock(lock_);
  return waitingBytes_;
}

std::size_t WaitingConnections::heldBytes() const noexcept {
  const Lock lock(lock_);
  return waitingBytes_ + decidedBytes_;
}

Verdict WaitingConnections::holdHead(WaitingConnection& connection, std::size_t bytes) noexcept {
  const Lock lock(lock_);
  const Verdict already = connection.verdict_.load(std::memory_order_relaxed);
  if (already != Verdict::None) return already;
  if (connection.place_ != WaitingConnection::Place::Head) {
    // Its place among the heads is where it began to wait, however long it dribbles.
    takeOut(connection);
    heads_.pushBack(connection);
    connection.place_ = WaitingConnection::Place::Head;
  }
  setHeld(connection, bytes);
  // Each refusal takes a whole waiting head's bytes out of the first bound.
  while (waitingBytes_ > maxWaitingBytes_) {
    WaitingConnection* largest = largestHead();
    if (largest == nullptr) break;
    decide(*largest, Verdict::Refuse, &connection);
  }
  // Those refused give their bytes back only once they run: meanwhile this head grows no more.
  if (connection.place_ == WaitingConnection::Place::Head &&
      waitingBytes_ + decidedBytes_ > maxBytes_) {
    decide(connection, Verdict::Refuse, &connection);
  }
  return connection.verdict_.load(std::memory_order_relaxed);
}

Verdict WaitingConnections::endHead(WaitingConnection& connection) noexcept {
  const Lock lock(lock_);
  takeOut(connection);
  return connection.verdict_.load(std::memory_order_relaxed);
}

void WaitingConnections::leave(WaitingConnection& connection) noexcept {
  const Lock lock(lock_);
  takeOut(connection);
}

void WaitingConnections::takeOut(WaitingConnection& connection) noexcept {
  unlink(connection);
  decidedBytes_ -= connection.heldBytes_;
  connection.heldBytes_ = 0;
  connection.place_ = WaitingConnection::Place::None;
}

void WaitingConnections::unlink(WaitingConnection& connection) noexcept {
  switch (connection.place_) {
    case WaitingConnection::Place::None:
    case WaitingConnection::Place::Decided:
      return;
    case WaitingConnection::Place::Idle:
      idle_.remove(connection);
      break;
    case WaitingConnection::Place::Head:
      heads_.remove(connection);
      if (connection.heldBytes_ > 0) bySize_[sizeClass(connection.heldBytes_)].remove(connection);
      waitingBytes_ -= connection.heldBytes_;
      decidedBytes_ += connection.heldBytes_;
      break;
  }
  connection.place_ = WaitingConnection::Place::Decided;
}

std::size_t WaitingConnections::sizeClass(std::size_t bytes) noexcept {
  return std::min<std::size_t>(std::bit_width(bytes), kSizeClasses - 1);
}

void WaitingConnections::setHeld(WaitingConnection& connection, std::size_t bytes) noexcept {
  if (bytes == connection.heldBytes_) return;
  if (connection.heldBytes_ > 0) bySize_[sizeClass(connection.heldBytes_)].remove(connection);
  waitingBytes_ = waitingBytes_ - connection.heldBytes_ + bytes;
  connection.heldBytes_ = bytes;
  if (bytes > 0) bySize_[sizeClass(bytes)].pushBack(connection);
}

WaitingConnection* WaitingConnections::largestHead() noexcept {
  for (std::size_t which = kSizeClasses; which-- > 1;) {
    if (SizeLinks* front = bySize_[which].front()) {
      return &static_cast<WaitingConnection&>(*front);
    }
  }
  return nullptr;
}

void WaitingConnections::decide(WaitingConnection& connection, Verdict verdict,
                                const WaitingConnection* caller) noexcept {
  unlink(connection);
  connection.verdict_.store(verdict, std::memory_order_release);
  // The caller is running: it reads its verdict from the call's result.
  if (&connection != caller) wake_(connection.descriptor_, verdict);
}

}  // namespace cfs::server
