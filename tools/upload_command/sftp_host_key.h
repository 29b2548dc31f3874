#pragma once

// The host key check of `destination add NAME sftp`: the server's key is read through the worker
// (nativeSFTP's hostKey operation, without logging in). A key that the known_hosts file does not
// hold is shown on a terminal, its type and SHA256 fingerprint, and kept as the destination's
// hostKeySha256 when the person says yes; without a terminal the addition is refused, naming the
// fingerprint and the setting to give. The person's known_hosts file is never written.

#include <map>
#include <string>

#include <tessary/protocol/script_declaration.h>

namespace tessary {

// Checks the host key for the settings of an sftp destination, adding hostKeySha256 to `plain`
// when the person accepts the key. kExitSuccess to go on adding, or the exit status to end with
// (the reason said on standard error). A server that cannot be reached now is said and let pass:
// every run checks the key again.
int confirmSftpHostKey(const ScriptDeclaration& declaration, std::map<std::string, std::string>& plain);

}  // namespace tessary
