/*
 * Keeps calling write on the unwritten rest until nothing is left or an error stops it, sleeping
 * in poll while the descriptor is full.
 */
#include "base/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tessary {

namespace {

// Blocks until `fd` can take more bytes; false when polling itself fails.
bool waitWritable(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  while (::poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  // Poll also returns for a hang-up or an error on the descriptor; the next write then reports it.
  return true;
}

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

}  // namespace

std::error_code writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written == 0) {
      return std::error_code(ENOSPC, std::generic_category());
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitWritable(fd)) {
        // errno comes from the failed poll here, not from the write.
        return lastError();
      }
    } else {
      return lastError();
    }
  }
  return {};
}

}  // namespace tessary
