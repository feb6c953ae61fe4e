#pragma once
// A pipe that the code under test writes to and the test alone reads, whose buffer the test
// can fill so that the writer's next write waits: a sink that has stopped taking bytes, as a
// standard error whose reader stopped draining it.

#include <chrono>
#include <cstddef>
#include <string>

namespace cfs::testing {

class TestPipe {
 public:
  /// A fresh pipe whose ends are closed on exec; ok() is false when there was none.
  TestPipe();
  ~TestPipe();
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;

  bool ok() const { return readEnd_ >= 0; }
  int writeEnd() const { return writeEnd_; }
  /// Leaves the writing end to whoever has a copy of it, as a process started with it does.
  void closeWriteEnd();

  /// Shrinks the buffer to one page and fills it without waiting, then makes the writing end
  /// blocking again, as a standard error normally is: the next write waits until unstick().
  /// False when nothing could be written.
  bool stick();
  /// Reads the filler of stick() back, which lets a waiting write go on; false when the bytes
  /// read are not the filler.
  bool unstick();

  /// Reads what comes until nothing has come for `quiet`.
  std::string readUntilQuiet(std::chrono::milliseconds quiet);
  /// Closes this writing end and reads everything until no writer is left.
  std::string readToEnd();

 private:
  /// Appends what one read gives to `out`; false at the end or on failure.
  bool readSome(std::string& out);

  int readEnd_ = -1;
  int writeEnd_ = -1;
  std::size_t filled_ = 0;
};

}  // namespace cfs::testing
