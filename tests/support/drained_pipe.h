#pragma once

// A pipe for tests of code that writes to a file descriptor.

#include <string>
#include <thread>

namespace tessary::testing {

// A pipe whose read end a thread drains, a little at a time, into `received`.
class DrainedPipe {
 public:
  // `writeFlags` are added to the write end's status flags (O_NONBLOCK, say). Throws
  // std::runtime_error when no pipe can be made.
  explicit DrainedPipe(int writeFlags = 0);
  DrainedPipe(const DrainedPipe&) = delete;
  DrainedPipe& operator=(const DrainedPipe&) = delete;
  ~DrainedPipe();

  int writeEnd() const { return writeEnd_; }

  // Reads in small pieces so that a large write finds the pipe full many times.
  void startDraining();

  // Ends the stream and returns everything read.
  const std::string& finish();

  std::string received;

 private:
  void closeWriteEnd();

  int readEnd_ = -1;
  int writeEnd_ = -1;
  std::thread reader_;
};

}  // namespace tessary::testing
