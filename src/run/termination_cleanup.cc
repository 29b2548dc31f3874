#include "run/termination_cleanup.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tessary {

namespace {

char rememberedPath[PATH_MAX];
// Set only while rememberedPath holds a whole path; a handler reads the buffer only when it is set.
std::atomic<bool> pathRemembered{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

}  // namespace

void rememberTempFileForTermination(const std::filesystem::path& path) {
  pathRemembered.store(false);
  const std::string& text = path.native();
  if (text.size() >= sizeof rememberedPath) {
    return;
  }
  std::memcpy(rememberedPath, text.c_str(), text.size() + 1);
  pathRemembered.store(true);
}

void forgetTempFileForTermination() { pathRemembered.store(false); }

void removeTempFileOnTermination() {
  if (!pathRemembered.load()) {
    return;
  }
  const int savedErrno = errno;
  ::unlink(rememberedPath);
  errno = savedErrno;
}

}  // namespace tessary
