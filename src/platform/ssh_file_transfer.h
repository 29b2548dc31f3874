#pragma once

// SSH file transfer (SFTP) as the bridges use it: one operation on a server, on a connection of its
// own. The server's host key is always checked before anything else is said to it, against a
// known_hosts file (OpenSSH's format, hashed and "[host]:port" entries included) or a SHA-256 pin;
// a key that is missing, different or unpinned ends the operation, and the known_hosts file is
// never written. One adapter implements this header (ssh_file_transfer_curl.cc, on libcurl's SFTP).
//
// Failures are values: an operation ends with an SshOutcome whose error, a UrlError, carries the
// sentence the script reads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/unique_fd.h"
#include "platform/url_loading.h"

namespace tessary {

enum class SshOperation {
  upload,         // the body stream into the file the URL names
  size,           // the size of the file the URL names
  rename,         // the file the URL names to renameTo
  remove,         // the file the URL names
  makeDirectory,  // the directory the URL names
  hostKey,        // the server's host key and whether the known_hosts file holds it; no login
};

// How the server's identity is checked: the pin when there is one, otherwise the known_hosts file.
struct SshHostKeyRule {
  std::string knownHostsFile{};
  std::string sha256Pin{};  // base64 as ssh-keygen -l prints it, "SHA256:" before it or not
};

// How the operation logs in: with the private key file when one is given (its passphrase if
// any), with the password when one is given, and through ssh-agent (SSH_AUTH_SOCK) when neither is.
struct SshLogin {
  std::string username{};
  std::string privateKeyFile{};
  std::string privateKeyPassphrase{};
  std::string password{};
};

struct SshRequest {
  SshOperation operation = SshOperation::size;
  // sftp://host[:port]/path; a path that starts with /~/ is taken from the login's home directory.
  std::string url;
  std::string renameTo;  // rename: the new name, a URL of the same server
  SshHostKeyRule hostKey;
  SshLogin login;
  // upload: the body's exact length, added to the file's end (append) or written as the whole
  // file; the directories leading to it made when missing; the file's mode bits set after it.
  std::int64_t bodyBytes = 0;
  bool append = false;
  bool createDirectories = false;
  std::optional<int> permissions;
  double idleTimeoutSeconds = 60.0;        // longest time without a byte moving either way
  double resourceTimeoutSeconds = 1800.0;  // longest time for the whole operation
};

// A server's host key: its type as the key names itself ("ssh-ed25519") and its fingerprint as
// ssh-keygen prints it ("SHA256:..." without padding).
struct SshHostKey {
  std::string type;
  std::string sha256;
  bool known = false;  // the known_hosts file holds this key for this host and port
};

struct SshOutcome {
  std::optional<UrlError> error;
  std::optional<std::int64_t> size;   // size: the file's bytes
  std::optional<SshHostKey> hostKey;  // hostKey; also a failed check of the host key, when seen

  static SshOutcome failure(UrlError error) { return {std::move(error), std::nullopt, std::nullopt}; }
};

// One running operation. Safe to call from any thread.
class SshTransfer {
 public:
  // Counts of the body's bytes handed to the server so far, rising.
  using Progress = std::function<void(std::int64_t bytesSent)>;
  using Completion = std::function<void(const SshOutcome& outcome)>;

  // Starts the operation on a thread of its own, which calls progress and then completion, exactly
  // once, and nothing after it. `body` is the reading end of a stream (a pipe) that an upload reads
  // until end of file; it is never read on the caller's thread and is closed when the operation
  // ends. A failure to start (a URL that is not sftp, no ssh-agent to log in with) completes on the
  // caller's thread before this returns null.
  static std::shared_ptr<SshTransfer> start(SshRequest request, std::optional<UniqueFd> body, Progress progress,
                                            Completion completion);

  virtual ~SshTransfer() = default;
  // Ends the operation with a cancelled error within 100 ms; ignored once it has ended.
  virtual void cancel() = 0;
};

}  // namespace tessary
