#include "server/accept_errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace cfs::server {
namespace {

TEST(AcceptErrors, RetriesWaitsPausesOrStopsByTheErrorOfAccept) {
  struct Case {
    int errnoValue;
    AcceptOutcome want;
  };
  // On Linux EAGAIN and EWOULDBLOCK are the same number. There accept also reports network errors
  // already pending on the new connection, so ENETDOWN or EHOSTUNREACH says nothing against the
  // listener and leads to a retry.
  const Case cases[] = {
      // Nothing queued.
      {EAGAIN, AcceptOutcome::WaitForConnection},
      {EWOULDBLOCK, AcceptOutcome::WaitForConnection},
      // One queued connection failed, or the call was interrupted.
      {ECONNABORTED, AcceptOutcome::Retry},
      {EINTR, AcceptOutcome::Retry},
      {EPERM, AcceptOutcome::Retry},
      {ENETDOWN, AcceptOutcome::Retry},
      {EPROTO, AcceptOutcome::Retry},
      {ENOPROTOOPT, AcceptOutcome::Retry},
      {EHOSTDOWN, AcceptOutcome::Retry},
      {ENONET, AcceptOutcome::Retry},
      {EHOSTUNREACH, AcceptOutcome::Retry},
      {EOPNOTSUPP, AcceptOutcome::Retry},
      {ENETUNREACH, AcceptOutcome::Retry},
      // The process or the system ran short.
      {EMFILE, AcceptOutcome::RetryAfterPause},
      {ENFILE, AcceptOutcome::RetryAfterPause},
      {ENOMEM, AcceptOutcome::RetryAfterPause},
      {ENOBUFS, AcceptOutcome::RetryAfterPause},
      {ETIMEDOUT, AcceptOutcome::RetryAfterPause},
      // The listener is broken.
      {EBADF, AcceptOutcome::Stop},
      {EINVAL, AcceptOutcome::Stop},
      {ENOTSOCK, AcceptOutcome::Stop},
      {EFAULT, AcceptOutcome::Stop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.errnoValue));
    EXPECT_EQ(classifyAcceptError(c.errnoValue), c.want);
  }
}

TEST(AcceptErrors, TellsTheFailuresForWantOfADescriptor) {
  for (const int errnoValue : {EMFILE, ENFILE}) {
    SCOPED_TRACE(std::strerror(errnoValue));
    EXPECT_TRUE(outOfDescriptors(errnoValue));
  }
  // Short of memory, slow, or nothing to accept: closing connections is no answer.
  for (const int errnoValue : {ENOMEM, ENOBUFS, ETIMEDOUT, EAGAIN, ECONNABORTED, EBADF}) {
    SCOPED_TRACE(std::strerror(errnoValue));
    EXPECT_FALSE(outOfDescriptors(errnoValue));
  }
}

}  // namespace
}  // namespace cfs::server
