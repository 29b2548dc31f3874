#pragma once

// OpenSSH for tests (scripts/setup installs openssh-server and openssh-client): key pairs made by
// ssh-keygen, an sshd run in the foreground on 127.0.0.1 at a port of its own with its own host
// keys, authorized_keys and `Subsystem sftp internal-sftp`, and an ssh-agent on a socket of the
// test's. Everything stays under the test's directory and is stopped by its process id.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/server_process.h"

namespace tessary::testing {

struct SshKeyPair {
  std::filesystem::path privateKey;
  std::filesystem::path publicKey;
  std::string publicLine;   // "ssh-ed25519 AAAA... comment"
  std::string fingerprint;  // "SHA256:..."
};

// A new key pair of `type` ("ed25519", "ecdsa", "rsa") at `directory`/`name`, its private key
// protected by `passphrase` when one is given. Throws std::runtime_error when ssh-keygen fails.
SshKeyPair makeSshKey(const std::filesystem::path& directory, const std::string& name, const std::string& type,
                      const std::string& passphrase = "");

class SshServer {
 public:
  struct Options {
    std::vector<std::string> hostKeyTypes{"ed25519"};
    std::vector<SshKeyPair> authorizedKeys{};
    // When given, root logs in with this password as well: sshd runs in a mount namespace of its
    // own, where a copy of /etc/shadow with root's entry set to it is mounted over the real one.
    std::optional<std::string> rootPassword{};
  };

  // Starts sshd for the user running the tests; port() is 0 when it did not start, log() says why.
  SshServer(const std::filesystem::path& directory, Options options);

  int port() const { return port_; }
  std::string log() const;
  // The first host key, and a known_hosts line for it as ssh-keyscan would write it
  // ("[127.0.0.1]:PORT ssh-ed25519 AAAA...").
  const SshKeyPair& hostKey() const { return hostKeys_.front(); }
  std::string knownHostsLine() const;
  // sftp://127.0.0.1:PORT
  std::string url() const { return "sftp://127.0.0.1:" + std::to_string(port_); }
  // Kills (SIGKILL) every process the server started for its connections, as a crash or a reboot
  // of the server would, cutting them; the server goes on listening. How many it killed.
  int killSessions();

 private:
  std::filesystem::path directory_;
  std::vector<SshKeyPair> hostKeys_;
  std::unique_ptr<ServerProcess> server_;
  int port_ = 0;
};

// The name of the user the tests run as (the one sshd lets log in).
std::string currentUserName();

class SshAgent {
 public:
  // Starts ssh-agent in the foreground on a socket in `directory`, holding `keys` (their
  // passphrases must be empty). Throws std::runtime_error when it cannot.
  SshAgent(const std::filesystem::path& directory, const std::vector<SshKeyPair>& keys);

  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  std::unique_ptr<ServerProcess> agent_;
};

}  // namespace tessary::testing
