/*
 * Wraps one pipe whose buffer can be stuffed with filler and drained later. stick() counts the
 * bytes it wrote in filled_ and unstick() asks for that many back, so the two belong together with
 * no other read between them. The two text readers share readSome() and differ in what ends them:
 * a span of silence, or the end of the stream.
 */
#include "support/test_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>

namespace cfs::testing {

namespace {

constexpr char kFiller = '#';
constexpr std::size_t kPage = 4096;

}  // namespace

TestPipe::TestPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  readEnd_ = ends[0];
  writeEnd_ = ends[1];
}

TestPipe::~TestPipe() {
  closeWriteEnd();
  if (readEnd_ >= 0) ::close(readEnd_);
}

void TestPipe::closeWriteEnd() {
  if (writeEnd_ >= 0) ::close(writeEnd_);
  // The -1 turns a later call, such as the destructor's after readToEnd(), into a no-op.
  writeEnd_ = -1;
}

bool TestPipe::stick() {
  ::fcntl(writeEnd_, F_SETPIPE_SZ, static_cast<int>(kPage));
  ::fcntl(writeEnd_, F_SETFL, O_NONBLOCK);
  const std::string filler(kPage, kFiller);
  // Ends when the full pipe makes the non-blocking write return -1 instead of waiting.
  for (ssize_t n; (n = ::write(writeEnd_, filler.data(), filler.size())) > 0;) {
    filled_ += static_cast<std::size_t>(n);
  }
  ::fcntl(writeEnd_, F_SETFL, 0);
  return filled_ > 0;
}

bool TestPipe::unstick() {
  std::string filler(filled_, '\0');
  const ssize_t n = ::read(readEnd_, filler.data(), filler.size());
  const bool whole = n == static_cast<ssize_t>(filled_) && filler == std::string(filled_, kFiller);
  filled_ = 0;
  return whole;
}

std::string TestPipe::readUntilQuiet(std::chrono::milliseconds quiet) {
  std::string out;
  pollfd ready{readEnd_, POLLIN, 0};
  while (::poll(&ready, 1, static_cast<int>(quiet.count())) > 0 && readSome(out)) {
  }
  return out;
}

std::string TestPipe::readToEnd() {
  closeWriteEnd();
  std::string out;
  while (readSome(out)) {
  }
  return out;
}

bool TestPipe::readSome(std::string& out) {
  std::array<char, kPage> chunk;
  const ssize_t n = ::read(readEnd_, chunk.data(), chunk.size());
  if (n <= 0) return false;
  out.append(chunk.data(), static_cast<std::size_t>(n));
  return true;
}

}  // namespace cfs::testing
