#pragma once

// A person's named destinations on disk: under the configuration directory, each destination's
// folder destinations/NAME/ holds a copy of its source (source.js or source.sxcu) and its plain
// settings (settings.json), and the file `default` names the default destination. Every file is
// written whole and atomically, readable by the owner alone, in directories only the owner opens.
// Secrets are never kept here (see secret_store.h). Used from one thread.

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace tessary {

// $XDG_CONFIG_HOME/tessary-upload, or ~/.config/tessary-upload when XDG_CONFIG_HOME is unset or
// not absolute; an ioError when neither it nor HOME is known.
Result<std::filesystem::path> destinationsConfigDirectory();

// Where tessary-upload keeps what it learns as it runs, which a person never writes (the history of
// uploads, the state of uploads to resume): $XDG_STATE_HOME/tessary-upload, or
// ~/.local/state/tessary-upload when XDG_STATE_HOME is unset or not absolute; an ioError when
// neither it nor HOME is known.
Result<std::filesystem::path> stateDirectory();

// The ioError of a system call on `path` that failed with `error`: "cannot WHAT PATH: REASON".
Status fileSystemError(std::string_view what, const std::filesystem::path& path, int error = errno);

// Makes `directory` and the missing ones above it 0700; an existing one is left as it is.
Status makePrivateDirectories(const std::filesystem::path& directory);

// Writes `content` as `file`: a temporary file beside it made 0600, synced, renamed over it; the
// directories up to it are made 0700 when missing.
Status writePrivateFile(const std::filesystem::path& file, std::string_view content);

// An invalidArgument saying why `name` is no destination name: a name is letters, digits, '.',
// '_' and '-', not starting with '.', at most 64 characters.
Status checkDestinationName(std::string_view name);

struct StoredDestination {
  std::string name;
  std::filesystem::path source;  // source.js, or source.sxcu for a custom uploader file
  std::map<std::string, std::string> settings;
  bool notify = false;  // its runs notify as if --notify were given
};

class DestinationStore {
 public:
  explicit DestinationStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path secretsFile() const { return directory_ / "secrets.json"; }

  // Keeps the destination `name`, replacing one of that name: `sxcu` tells a custom uploader
  // file from a script.
  Status add(std::string_view name, bool sxcu, std::string_view source,
             const std::map<std::string, std::string>& settings, bool notify = false);
  // An invalidArgument naming the destination when there is none of that name.
  Result<StoredDestination> load(std::string_view name) const;
  // The names, sorted.
  Result<std::vector<std::string>> list() const;
  // Forgets the destination, and the default when it was that.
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
