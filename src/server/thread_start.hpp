#pragma once
// Starting a thread of the server's own, on a stack of the size it needs (thread_bounds.hpp)
// rather than the C library's default of several MiB: 32-bit boxes have little address space.

#include <pthread.h>

#include <cstddef>

namespace cfs::server {

/// Starts a thread that runs `main(argument)` on a stack of `stackBytes`, and names it in
/// `thread`; false when no thread can be had.
bool startThreadWithStack(pthread_t& thread, std::size_t stackBytes, void* (*main)(void*),
                          void* argument) noexcept;

}  // namespace cfs::server
