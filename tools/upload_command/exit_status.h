#pragma once

// tessary-upload's exit statuses, and the one that a failed step's Status stands for.

#include <tessary/base/status.h>

namespace tessary {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
// A usage error, a refused value (a setting, a name, a declaration) or an unknown name.
inline constexpr int kExitUsage = 2;
// The script answered, but --copy could not put the URL on the clipboard.
inline constexpr int kExitNotCopied = 3;
// --screenshot read nothing: the capture was cancelled, so nothing failed.
inline constexpr int kExitNothingToUpload = 4;

// What a step's Status ends the command with: 0 for success, 2 for a refused value, 1 otherwise.
inline int exitStatusOf(const Status& status) {
  if (status.ok()) return kExitSuccess;
  return status.code() == StatusCode::invalidArgument ? kExitUsage : kExitFailure;
}

}  // namespace tessary
