#pragma once

// Where the secret settings of a person's named destinations are kept: the desktop keyring (the
// Secret Service on the session bus) when one answers, else a file of their own beside the
// destinations, secrets.json, readable by the owner alone and never inside a destination's own
// file. SecretStore is the one home of that rule; the two places are SecretVaults beneath it.
// Secrets are kept by the destination's name alone, so whoever replaces or removes a destination
// forgets them first, in both places, under DestinationStore::lockChanges(). Used from one thread.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tessary/base/status.h>
#include "destinations/destination_store.h"

namespace tessary {

// One place secrets are kept in.
class SecretVault {
 public:
  virtual ~SecretVault() = default;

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
Result<std::unique_ptr<SecretVault>> openKeyringVault();

// Secrets in `file` (created 0600, in a directory made 0700, written whole and atomically).
std::unique_ptr<SecretVault> fileVault(std::filesystem::path file);

// The secrets of the destinations of one DestinationStore. The keyring is asked at most once in
// the life of a SecretStore, when first needed, since asking one that does not answer takes
// seconds; its answer holds for every call after.
class SecretStore {
 public:
  explicit SecretStore(const DestinationStore& destinations);
  ~SecretStore();
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // Asks the keyring, the first time: success when it answered, else why it did not (an ioError).
  Status openKeyring();

  // Where an add keeps new secrets: none without any, the keyring when it answers, else the file.
  SecretsPlace placeFor(bool anySecrets);
  // `place` in words for a sentence: "the keyring", or the file's path.
  std::string where(SecretsPlace place) const;

  // Keeps `secrets` (setting to value) as those of `destination` in `place`, the keyring or the
  // file; an ioError naming the secret that could not be kept. Call with the lock held.
  Status keep(std::string_view destination, SecretsPlace place, const std::map<std::string, std::string>& secrets);
  // Forgets every secret kept under `destination`: in the keyring, when it answers, and in the
  // file, where they may have gone while no keyring answered. Call with the lock held.
  Status forget(std::string_view destination);

  // The secret `setting` of `destination`, looked for only where its add kept its secrets, so that
  // a copy an earlier destination of the name left where it could not be forgotten (a keyring that
  // did not answer) never reaches it; for one added before that was recorded, in the file and then
  // the keyring. None when it is not kept; an ioError naming the keyring when the secrets are there
  // and it did not answer (or, with `requireKeyring`, when it did not answer at all).
  Result<std::optional<std::string>> lookup(const StoredDestination& destination, std::string_view setting,
                                            bool requireKeyring = false);

 private:
  // The keyring's vault, asked for once; null when it did not answer.
  SecretVault* keyring();

  std::unique_ptr<SecretVault> file_;
  std::unique_ptr<SecretVault> keyring_;
  bool keyringAsked_ = false;
  Status keyringFailure_;
};

}  // namespace tessary
