#pragma once

// A person's named destinations on disk: under the configuration directory, each destination's
// folder destinations/NAME/ holds a copy of its source (source.js or source.sxcu) and its plain
// settings (settings.json), and the file `default` names the default destination. Every file is
// written whole and atomically, readable by the owner alone, in directories only the owner opens.
// A destination is replaced whole: the new one is made in a folder beside the old one and switched
// in by one rename. Changes are made under the lock file destinations.lock (lockChanges), so that
// processes at the same time never mix their files, nor those of secrets.json. Secrets are never
// kept in a destination's folder (see secret_store.h). Used from one thread.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tessary/base/status.h>
#include "files/file_lock.h"
#include "files/user_config.h"

namespace tessary {

// An invalidArgument saying why `name` is no destination name: a name is letters, digits, '.',
// '_' and '-', not starting with '.', at most 64 characters.
Status checkDestinationName(std::string_view name);

// Where a destination's secrets were kept when it was added: only there are they looked for, so
// that a copy an earlier destination of the name left where it could not be forgotten (a keyring
// that did not answer) never reaches the new one. Unrecorded for a destination added before this
// was kept (in secrets-in beside its source).
enum class SecretsPlace { unrecorded, none, keyring, file };

// The destinations a destination's runs go on to by default: --then and --fallback.
struct FollowingDestinations {
  std::optional<std::string> then;      // gets each uploaded link as a text
  std::optional<std::string> fallback;  // takes an upload that failed
};

struct StoredDestination {
  std::string name;
  std::filesystem::path source;  // source.js, or source.sxcu for a custom uploader file
  std::map<std::string, std::string> settings;
  bool notify = false;  // its runs notify as if --notify were given
  SecretsPlace secretsIn = SecretsPlace::unrecorded;
  // What its runs do to an image and its link unless their options say otherwise (kShapingKeys).
  ShapingDefaults shaping{};
  FollowingDestinations following;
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
  // uploader file from a script; `shaping` are its runs' defaults of kShapingKeys, kept as they are
  // given. Leftovers of changes cut short (by a crash or SIGKILL) are removed first, so call it
  // with lockChanges() held.
  Result<StagedDestination> stage(std::string_view name, bool sxcu, std::string_view source,
                                  const std::map<std::string, std::string>& settings, bool notify = false,
                                  SecretsPlace secretsIn = SecretsPlace::none,
                                  const std::map<std::string, std::string>& shaping = {},
                                  const FollowingDestinations& following = {});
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

 private:
  std::filesystem::path folder(std::string_view name) const;

  std::filesystem::path directory_;
};

}  // namespace tessary
