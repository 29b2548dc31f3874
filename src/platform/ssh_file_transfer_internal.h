#pragma once

// What the files of the SSH file transfer adapter share. Only the adapter and its tests include
// this header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/curl_library.h"
#include "platform/ssh_file_transfer.h"

namespace tessary::curl_adapter {

// An sftp URL taken apart, ready to hand to libcurl.
struct SshTarget {
  std::string url;          // normalised
  std::string serverUrl;    // sftp://host:port/, for the operations that send commands alone
  std::string hostPort;     // "host:port" as error sentences name the server
  std::string path;         // decoded, as the sentences name it ("/srv/www/a.png", "/~/a.png")
  std::string commandPath;  // as an SFTP command names it: quoted, home-relative without "/~/"
};

// The target that `text` names, or why it is not one (not a URL, another scheme, no host).
std::variant<SshTarget, UrlError> sshTarget(std::string_view text);

// A path as libcurl's SFTP commands read it: between double quotes, with \ and " escaped; a path
// from the home directory ("/~/a") written relative ("a"), as the server resolves those from there.
std::string sftpCommandPath(std::string_view decodedPath);

// What the host key check saw, recorded by the key callback.
struct SeenHostKey {
  SshHostKey key;
  bool mismatch = false;  // the known_hosts file holds another key for this host and port
};

// The type a public key blob names itself by ("ssh-ed25519"), and its fingerprint as ssh-keygen
// prints it ("SHA256:" and the unpadded base64 of its SHA-256); empty when it cannot be computed.
std::string keyBlobType(std::string_view blob);
std::string keyBlobFingerprint(std::string_view blob);

// The type of the key in a private key file, read from its public part ("ssh-rsa"); empty when the
// file cannot be read or its format is not known.
std::string privateKeyFileType(const std::string& path);

// Where and how an operation failed, for the sentence.
struct SshFailureSite {
  const SshRequest* request = nullptr;
  const SshTarget* target = nullptr;
  std::optional<SeenHostKey> hostKey;
  long osErrno = 0;
  std::string_view curlMessage;  // libcurl's error buffer, may be empty
  long long bytesSent = 0;       // of an upload's body, as libcurl counted them
};

// The one translation of a libcurl failure of an SFTP operation into an error with its sentence;
// the failures SFTP shares with every protocol (no connection, a name that does not resolve) are
// describeCurlFailure's.
UrlError describeSshFailure(CURLcode code, const SshFailureSite& site);

// The adapter's own failures.
UrlError sshBadUrlError(std::string_view text);
UrlError sshUnavailableError();
UrlError noAgentError(std::string_view hostPort);
UrlError sshCancelledError(std::string_view url);
UrlError sshIdleTimeoutError(std::string_view url, double seconds);
UrlError sshResourceTimeoutError(std::string_view url, double seconds);
UrlError sshBodyShortError(std::string_view url, long long sent, long long announced);
UrlError sshBodyReadError(std::string_view url, int osErrno);

}  // namespace tessary::curl_adapter
