#pragma once

// A person's named destinations on disk: under the configuration directory, each destination's
// folder destinations/NAME/ holds a copy of its source (source.js or source.sxcu) and its plain
// settings (settings.json), and the file `default` names the default destination. Every file is
// written whole and atomically, readable by the owner alone, in directories only the owner opens.
// A destination is replaced whole: the new one is made in a folder beside the old one and switched
// in by one rename. Changes are made under the lock file destinations.lock (lockChanges), so that
// processes at the same time never mix their files, nor those of secrets.json. Secrets are never
// kept in a destination's folder (see secret_store.h). Used from one thread.

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessary/base/status.h>
#include "base/unique_fd.h"

namespace tessary {

// $XDG_CONFIG_HOME/tessary-upload, or ~/.config/tessary-upload when XDG_CONFIG_HOME is unset or
// not absolute; an ioError when neither it nor HOME is known, and the invalidArgument of
// checkPrivatePlace when the directory (or the nearest one above it, when it is not made yet) is
// not safe to use.
Result<std::filesystem::path> destinationsConfigDirectory();

// Where tessary-upload keeps what it learns as it runs, which a person never writes (the history of
// uploads, the state of uploads to resume): $XDG_STATE_HOME/tessary-upload, or
// ~/.local/state/tessary-upload when XDG_STATE_HOME is unset or not absolute; refused as above.
Result<std::filesystem::path> stateDirectory();

// Refuses, as an invalidArgument whose sentence names the fix, a `path` that another user could
// change or swap: the file or directory itself (or, while it does not exist, the nearest existing
// directory above it) and every directory above it must belong to this user or to root, and none
// may be writable by group or others, except a sticky directory such as /tmp, where others cannot
// rename what is not theirs. Links are followed and their own directories checked too.
Status checkPrivatePlace(const std::filesystem::path& path);

// The ioError of a system call on `path` that failed with `error`: "cannot WHAT PATH: REASON".
Status fileSystemError(std::string_view what, const std::filesystem::path& path, int error = errno);

// Makes `directory` and the missing ones above it 0700; an existing one is left as it is.
Status makePrivateDirectories(const std::filesystem::path& directory);

// Writes `content` as `file`: a temporary file beside it made 0600, synced, renamed over it; the
// directories up to it are made 0700 when missing.
Status writePrivateFile(const std::filesystem::path& file, std::string_view content);

// A lock file taken with flock(2), shared or exclusive, held until this goes. The file is made 0600
// when missing; a link, a FIFO or anything but a regular file is refused with a sentence, without
// waiting on it.
class FileLock {
 public:
  static Result<FileLock> take(const std::filesystem::path& file, int operation);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the lock
};

// An invalidArgument saying why `name` is no destination name: a name is letters, digits, '.',
// '_' and '-', not starting with '.', at most 64 characters.
Status checkDestinationName(std::string_view name);

// Where a destination's secrets were kept when it was added: only there are they looked for, so
// that a copy an earlier destination of the name left where it could not be forgotten (a keyring
// that did not answer) never reaches the new one. Unrecorded for a destination added before this
// was kept (in secrets-in beside its source).
enum class SecretsPlace { unrecorded, none, keyring, file };

struct StoredDestination {
  std::string name;
  std::filesystem::path source;  // source.js, or source.sxcu for a custom uploader file
  std::map<std::string, std::string> settings;
  bool notify = false;  // its runs notify as if --notify were given
  SecretsPlace secretsIn = SecretsPlace::unrecorded;
};

// A destination made beside the one it replaces, not yet seen by anyone: install() switches it in;
// dropped before that, it is removed and the old one stays as it was.
class StagedDestination {
 public:
  StagedDestination(StagedDestination&& other) noexcept
      : folder_(std::exchange(other.folder_, {})), target_(std::move(other.target_)) {}
  StagedDestination& operator=(StagedDestination&&) = delete;
  ~StagedDestination();

  // Puts the new destination in the old one's place by one rename, then removes the old one.
  Status install();

 private:
  friend class DestinationStore;
  StagedDestination(std::filesystem::path folder, std::filesystem::path target)
      : folder_(std::move(folder)), target_(std::move(target)) {}

  std::filesystem::path folder_;  // empty once installed
  std::filesystem::path target_;
};

class DestinationStore {
 public:
  explicit DestinationStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path secretsFile() const { return directory_ / "secrets.json"; }

  // The lock every change takes (exclusive), and a run while it reads a destination and its secrets
  // (shared), so that it sees a destination before a change or after it, never during.
  Result<FileLock> lockChanges() const;
  Result<FileLock> lockForReading() const;

  // Makes the destination `name` beside any of that name, to replace it: `sxcu` tells a custom
  // uploader file from a script. Leftovers of changes cut short (by a crash or SIGKILL) are
  // removed first, so call it with lockChanges() held.
  Result<StagedDestination> stage(std::string_view name, bool sxcu, std::string_view source,
                                  const std::map<std::string, std::string>& settings, bool notify = false,
                                  SecretsPlace secretsIn = SecretsPlace::none);
  // stage() and install() at once.
  Status add(std::string_view name, bool sxcu, std::string_view source,
             const std::map<std::string, std::string>& settings, bool notify = false,
             SecretsPlace secretsIn = SecretsPlace::none);
  // An invalidArgument naming the destination when there is none of that name.
  Result<StoredDestination> load(std::string_view name) const;
  // The names, sorted.
  Result<std::vector<std::string>> list() const;
  // Forgets the destination, and the default when it was that: moved out of its place by one
  // rename, then removed.
  Status remove(std::string_view name);
  Status setDefault(std::string_view name);
  // None when no default is set or the one set is gone.
  std::optional<std::string> defaultName() const;
  // Whether every run notifies: {"notify": true} in config.json. False when the file is missing;
  // an invalidArgument naming it when it is no JSON object or "notify" is no boolean.
  Result<bool> notifyByDefault() const;
  // Whether runs are written to the history: false with {"history": false} in config.json, true
  // when the file or the member is missing; an invalidArgument as above.
  Result<bool> historyByDefault() const;

 private:
  std::filesystem::path folder(std::string_view name) const;

  std::filesystem::path directory_;
};

}  // namespace tessary
