/*
 * Decides which of two vaults holds a destination's secrets, and remembers whether the keyring
 * could be opened. An add takes its place from placeFor and writes there with keep; lookup later
 * follows the place recorded with the destination, while forget clears both. They share the
 * outcome of keyring(), whose first call does the opening and leaves either a vault or the reason
 * there is none.
 */
#include "destinations/secret_store.h"

#include <utility>

namespace tessary {

SecretStore::SecretStore(const DestinationStore& destinations) : file_(fileVault(destinations.secretsFile())) {}

SecretStore::~SecretStore() = default;

SecretVault* SecretStore::keyring() {
  // The flag is set before the attempt, so a failure is not tried again: keyring_ stays null and
  // keyringFailure_ keeps the reason for later messages.
  if (!std::exchange(keyringAsked_, true)) {
    auto opened = openKeyringVault();
    if (opened.ok()) {
      keyring_ = std::move(opened).value();
    } else {
      keyringFailure_ = std::move(opened).status();
    }
  }
  return keyring_.get();
}

Status SecretStore::openKeyring() { return keyring() ? Status() : keyringFailure_; }

SecretsPlace SecretStore::placeFor(bool anySecrets) {
  if (!anySecrets) return SecretsPlace::none;
  return keyring() ? SecretsPlace::keyring : SecretsPlace::file;
}

std::string SecretStore::where(SecretsPlace place) const {
  // Being const, this cannot open the keyring: it names it only after keyring() has succeeded, and
  // gives the file's path otherwise.
  return place == SecretsPlace::keyring && keyring_ ? keyring_->where() : file_->where();
}

Status SecretStore::keep(std::string_view destination, SecretsPlace place,
                         const std::map<std::string, std::string>& secrets) {
  if (secrets.empty()) return {};
  SecretVault* vault = place == SecretsPlace::keyring ? keyring() : file_.get();
  if (!vault) return Status::ioError("no keyring answered (" + keyringFailure_.message() + ")");
  for (const auto& [setting, value] : secrets) {
    // The first failure stops the loop, and what was stored before it stays: with settings a, b
    // and c, a failure at b leaves a kept and c untried.
    if (Status stored = vault->store(destination, setting, value); !stored.ok()) {
      return Status::ioError("cannot keep the secret " + setting + " in " + vault->where() + ": " + stored.message());
    }
  }
  return {};
}

Status SecretStore::forget(std::string_view destination) {
  const std::string name(destination);
  // A keyring that did not answer is passed over without an error, but one that answered and then
  // failed to remove ends the call before the file is touched.
  if (SecretVault* answered = keyring()) {
    if (Status removed = answered->removeAll(name); !removed.ok()) {
      return Status::ioError("cannot forget the earlier secrets of " + name + " in the keyring: " + removed.message());
    }
  }
  if (Status removed = file_->removeAll(name); !removed.ok()) {
    return Status::ioError("cannot forget the earlier secrets of " + name + ": " + removed.message());
  }
  return {};
}

Result<std::optional<std::string>> SecretStore::lookup(const StoredDestination& destination, std::string_view setting,
                                                       bool requireKeyring) {
  const SecretsPlace place = destination.secretsIn;
  if (place == SecretsPlace::none) return std::optional<std::string>();
  if (place == SecretsPlace::file) return file_->lookup(destination.name, setting);
  if (place == SecretsPlace::unrecorded) {
    auto value = file_->lookup(destination.name, setting);
    // A value or an error from the file is final; only a successful search that found nothing goes
    // on to the keyring.
    if (!value.ok() || value->has_value()) return value;
  }
  if (SecretVault* answered = keyring()) return answered->lookup(destination.name, setting);
  if (place == SecretsPlace::unrecorded && !requireKeyring) return std::optional<std::string>();
  return Status::ioError("the secrets of " + destination.name + " are kept in the keyring, and no keyring answered (" +
                         keyringFailure_.message() + ")");
}

}  // namespace tessary
