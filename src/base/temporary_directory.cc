/*
 * Picks the temporary directory afresh on each call, judging TMPDIR by its first character.
 */
#include "base/temporary_directory.h"

#include <cstdlib>

namespace tessary {

std::filesystem::path temporaryDirectory() {
  const char* chosen = std::getenv("TMPDIR");
  if (chosen != nullptr && chosen[0] == '/') {
    return chosen;
  }
  return "/tmp";
}

}  // namespace tessary
