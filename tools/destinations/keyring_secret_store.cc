#include "base/status.h"
#include "destinations/secret_store.h"

namespace tessary {

Result<std::unique_ptr<SecretStore>> openKeyringSecretStore() {
  return Status::ioError("this build keeps no secrets in a keyring");
}

}  // namespace tessary
