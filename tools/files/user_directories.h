#pragma once

// Where tessary-upload keeps a person's files, as the XDG base directories have it, and the check
// every file there passes before it is read: a place that another user could change or swap is
// refused, with a sentence naming the fix. Safe to call from any thread.

#include <filesystem>

#include <tessary/base/status.h>

namespace tessary {

// What the person sets up (destinations, config.json): $XDG_CONFIG_HOME/tessary-upload, or
// ~/.config/tessary-upload when XDG_CONFIG_HOME is unset or not absolute; an ioError when neither
// it nor HOME is known, and the invalidArgument of checkPrivatePlace when the directory (or the
// nearest one above it, when it is not made yet) is not safe to use.
Result<std::filesystem::path> configDirectory();

// What tessary-upload learns as it runs, which a person never writes (the history of uploads, the
// state of uploads to resume): $XDG_STATE_HOME/tessary-upload, or ~/.local/state/tessary-upload
// when XDG_STATE_HOME is unset or not absolute; refused as above.
Result<std::filesystem::path> stateDirectory();

// Refuses, as an invalidArgument whose sentence names the fix, a `path` that another user could
// change or swap: the file or directory itself (or, while it does not exist, the nearest existing
// directory above it) and every directory above it must belong to this user or to root, and none
// may be writable by group or others, except a sticky directory such as /tmp, where others cannot
// rename what is not theirs. Links are followed and their own directories checked too.
Status checkPrivatePlace(const std::filesystem::path& path);

}  // namespace tessary
