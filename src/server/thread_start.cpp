/*
 * Creates a joinable pthread with a requested stack size and reports failure as false; the caller
 * must later join or detach the thread.
 */
#include "server/thread_start.hpp"

namespace cfs::server {

bool startThreadWithStack(pthread_t& thread, std::size_t stackBytes, void* (*main)(void*),
                          void* argument) noexcept {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setstacksize(&attributes, stackBytes);
  const bool started = ::pthread_create(&thread, &attributes, main, argument) == 0;
  ::pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace cfs::server
