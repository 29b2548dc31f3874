#pragma once

// What a name on tessary-upload's command line stands for: a destination's kept source with its
// settings and secrets for a run, a shipped destination's file, the default destination, and the
// defaults of config.json. Reads the configuration; prints nothing.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "destinations/destination_store.h"
#include "destinations/secret_store.h"
#include "protocol/script_declaration.h"
#include "upload_command/run_options.h"

namespace tessary {

struct DestinationSource {
  std::filesystem::path file;
  bool shipped = false;
};

// What SOURCE names, for `destination add NAME SOURCE` and `describe`: a file when it has a '/' in
// it or ends in .js or .sxcu (in any letter case), else always the shipped destination of that name,
// whatever files the current directory holds. An invalidArgument saying how to name a file when it
// is neither.
Result<DestinationSource> resolveDestinationSource(const std::string& source);

// The names of the shipped destinations (and, from the build tree, the examples) that
// `destination add NAME SOURCE` finds as SOURCE, sorted.
std::vector<std::string> shippedDestinationNames();

// The declaration of a kept or given source; a .sxcu file declares none.
Result<ScriptDeclaration> declarationOf(const std::filesystem::path& file, const std::string& text);

// "a, b, c"
std::string joinedNames(const std::vector<std::string>& names);

// A destination's secrets, read where its add kept them; for one added before that was recorded,
// in secrets.json and then the keyring. The keyring is opened once, when first needed.
class KeptSecrets {
 public:
  KeptSecrets(const DestinationStore& store, const StoredDestination& destination, bool requireKeyring)
      : file_(fileSecretStore(store.secretsFile())), destination_(destination), requireKeyring_(requireKeyring) {}

  // None when it is not kept; an error naming the keyring when the secrets are there and it did
  // not answer (or with requireKeyring, when it did not answer at all).
  Result<std::optional<std::string>> lookup(const std::string& setting);

 private:
  std::unique_ptr<SecretStore> file_;
  std::unique_ptr<SecretStore> keyring_;
  bool keyringTried_ = false;
  std::string keyringFailure_;
  const StoredDestination& destination_;
  bool requireKeyring_;
};

// The run of `options.destination`, kept under `configuration`, as a run of its kept source:
// SCRIPT.js or --sxcu CONFIG, with its settings and secrets under the --set of the command line.
// An invalidArgument for an unknown destination, an ioError when its files or secrets cannot be read.
Result<UploadCommandOptions> resolveDestinationRun(const std::filesystem::path& configuration,
                                                   UploadCommandOptions options);

// Whether a run notifies without --notify, {"notify": true} in config.json, and whether it is
// written to the history without --no-history, not with {"history": false}. A config.json that
// cannot be read is a failure, which the caller says before it goes on without the defaults.
Result<bool> notifyByDefault(const std::filesystem::path& configuration);
Result<bool> historyByDefault(const std::filesystem::path& configuration);

}  // namespace tessary
