#pragma once

// Where the secret settings of a person's named destinations are kept: the desktop keyring (the
// Secret Service on the session bus) when one answers, else a file of their own beside the
// destinations, readable by the owner alone and never inside a destination's own file. Secrets are
// kept by the destination's name alone, so whoever replaces or removes a destination forgets them
// first, in both places, under DestinationStore::lockChanges(). Used from one thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tessary/base/status.h>

namespace tessary {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Where the secrets are, in words for a sentence: "the keyring", or the file's path.
  virtual std::string where() const = 0;
  // Keeps `value` as the secret `setting` of `destination`, replacing one kept before.
  virtual Status store(std::string_view destination, std::string_view setting, std::string_view value) = 0;
  // The secret kept for `setting` of `destination`; none when none is kept.
  virtual Result<std::optional<std::string>> lookup(std::string_view destination, std::string_view setting) = 0;
  // Forgets every secret of `destination`.
  virtual Status removeAll(std::string_view destination) = 0;
};

// The desktop keyring, when a Secret Service answers on the session bus within a few seconds;
// otherwise an ioError saying why (no session bus, no service, a locked keyring that stayed so).
Result<std::unique_ptr<SecretStore>> openKeyringSecretStore();

// Secrets in `file` (created 0600, in a directory made 0700, written whole and atomically).
std::unique_ptr<SecretStore> fileSecretStore(std::filesystem::path file);

}  // namespace tessary
