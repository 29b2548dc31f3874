/*
 * Collects what a test writes to a pipe by reading it on a second thread. Call startDraining
 * before finish, which joins that thread; closing the write end is what gives the thread its end
 * of stream.
 */
#include "support/drained_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace tessary::testing {

DrainedPipe::DrainedPipe(int writeFlags) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::runtime_error("no pipe");
  }
  readEnd_ = ends[0];
  writeEnd_ = ends[1];
  if (writeFlags != 0) {
    ::fcntl(writeEnd_, F_SETFL, ::fcntl(writeEnd_, F_GETFL) | writeFlags);
  }
}

DrainedPipe::~DrainedPipe() {
  closeWriteEnd();
  if (reader_.joinable()) {
    reader_.join();
  }
  ::close(readEnd_);
}

void DrainedPipe::startDraining() {
  reader_ = std::thread([this] {
    char piece[1000];
    // Only 0, the end of the stream, stops the loop, so an interrupted read is tried again.
    for (ssize_t got; (got = ::read(readEnd_, piece, sizeof piece)) != 0;) {
      if (got > 0) {
        received.append(piece, static_cast<std::size_t>(got));
      }
    }
  });
}

const std::string& DrainedPipe::finish() {
  closeWriteEnd();
  reader_.join();
  return received;
}

void DrainedPipe::closeWriteEnd() {
  if (writeEnd_ >= 0) {
    ::close(writeEnd_);
    // Marks the end as closed, so the destructor does not close it again after finish.
    writeEnd_ = -1;
  }
}

}  // namespace tessary::testing
