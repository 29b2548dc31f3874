// The SSH file transfer adapter's URLs, keys and every one of its error sentences. libcurl's codes
// for SFTP are translated in describeSshFailure and nowhere else.

#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/base64.h"
#include "platform/ssh_file_transfer_internal.h"
#include "platform/url_loading_curl_internal.h"

namespace tessary::curl_adapter {

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl().urlCleanup(handle); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl().free(text); }
};

std::string urlPart(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl().urlGet(handle, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::unique_ptr<char, CurlTextDeleter> owned(text);
  return owned.get();
}

// A big-endian length and that many bytes, as SSH writes strings; false when `data` is too short.
bool readSshString(std::string_view& data, std::string_view& out) {
  if (data.size() < 4) return false;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(data[i]);
  data.remove_prefix(4);
  if (data.size() < length) return false;
  out = data.substr(0, length);
  data.remove_prefix(length);
  return true;
}

// SHA-256 from libcrypto, which libcurl's TLS and SSH have loaded already; opened only when a
// fingerprint is shown.
using Sha256Function = unsigned char* (*)(const unsigned char* data, size_t size, unsigned char* digest);
Sha256Function sha256Function() {
  static const Sha256Function function = [] {
    void* library = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    return library != nullptr ? reinterpret_cast<Sha256Function>(::dlsym(library, "SHA256")) : nullptr;
  }();
  return function;
}

std::string detail(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '.')) text.remove_suffix(1);
  return std::string(text);
}

bool mentions(std::string_view message, std::string_view part) { return message.find(part) != std::string_view::npos; }

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

constexpr char kRsaAdvice[] =
    "this libssh2 signs only with ssh-rsa (SHA-1), which current OpenSSH servers refuse, so use an ed25519 or ECDSA "
    "key";

// What the operation did to the path, for "could not ...".
std::string operationPhrase(const SshRequest& request, const SshTarget& target) {
  switch (request.operation) {
    case SshOperation::upload:
      return "write " + target.path;
    case SshOperation::size:
      return "read " + target.path;
    case SshOperation::rename:
      return "rename " + target.path;
    case SshOperation::remove:
      return "remove " + target.path;
    case SshOperation::makeDirectory:
      return "make the directory " + target.path;
    case SshOperation::hostKey:
      break;
  }
  return "reach " + target.path;
}

UrlError hostKeyFailure(const SshFailureSite& site) {
  const SshTarget& target = *site.target;
  const SshRequest& request = *site.request;
  const std::string server = "the server " + target.hostPort;
  if (!request.hostKey.sha256Pin.empty()) {
    // libcurl names the server's fingerprint in its message: "Remote X is not equal to Y".
    std::string shown;
    std::string_view message = site.curlMessage;
    if (auto at = message.find("Remote "); at != std::string_view::npos) {
      std::string_view rest = message.substr(at + 7);
      shown = std::string(rest.substr(0, rest.find(' ')));
      while (!shown.empty() && shown.back() == '=') shown.pop_back();
    }
    return {UrlErrorCode::hostKeyMismatch,
            "The host key of " + server + " does not match the pinned fingerprint " + request.hostKey.sha256Pin +
                (shown.empty() ? "" : ": the server shows SHA256:" + shown) +
                "; nothing was sent, and if the server's key was really replaced, pin the new one."};
  }
  const std::string& file = request.hostKey.knownHostsFile;
  std::string key;
  if (site.hostKey && !site.hostKey->key.sha256.empty()) {
    key = " its " + site.hostKey->key.type + " key has the fingerprint " + site.hostKey->key.sha256;
  }
  if (site.hostKey && site.hostKey->mismatch) {
    return {UrlErrorCode::hostKeyMismatch,
            "The host key of " + server + " has changed: the known hosts file " + file + " holds another key for it," +
                (key.empty() ? " and" : key + ", and") +
                " nothing was sent; if the server's key was really replaced, remove its old line from " + file +
                " (ssh-keygen -R) and check the new one."};
  }
  return {UrlErrorCode::hostKeyUnknown, "The host key of " + server + " is not in the known hosts file " + file + ":" +
                                            (key.empty() ? " its key could not be read" : key) +
                                            "; nothing was sent: if that is the server's key, add it to " + file +
                                            " or pin it with hostKeySha256."};
}

UrlError loginFailure(const SshFailureSite& site) {
  const SshLogin& login = site.request->login;
  const std::string server = "The server " + site.target->hostPort;
  const std::string user = " for the user " + login.username;
  if (!login.privateKeyFile.empty()) {
    if (privateKeyFileType(login.privateKeyFile) == "ssh-rsa") {
      return {UrlErrorCode::loginRefused,
              server + " refused the RSA key " + login.privateKeyFile + user + ": " + kRsaAdvice + "."};
    }
    return {UrlErrorCode::loginRefused,
            server + " refused the key " + login.privateKeyFile + user +
                (login.password.empty() ? "" : ", and the password") +
                " (or the key's passphrase is wrong, or the key is not in the server's authorized_keys)."};
  }
  if (!login.password.empty()) {
    return {UrlErrorCode::loginRefused, server + " refused the password" + user + "."};
  }
  return {UrlErrorCode::loginRefused, server + " accepted none of the keys in ssh-agent" + user +
                                          ": add the right one with ssh-add (if it is an RSA key, " + kRsaAdvice +
                                          ")."};
}

// A failure the server reported for the file or directory, from libcurl's code or the message of
// a command that failed ("rm command failed: Permission denied").
std::optional<UrlError> remoteFailure(CURLcode code, const SshFailureSite& site) {
  const std::string& path = site.target->path;
  const std::string server = "the server " + site.target->hostPort;
  const std::string_view message = site.curlMessage;
  const bool renames = site.request->operation == SshOperation::rename;
  if (code == CURLE_REMOTE_FILE_NOT_FOUND || (code == CURLE_QUOTE_ERROR && mentions(message, "No such file"))) {
    if (site.request->operation == SshOperation::upload) {
      return UrlError{UrlErrorCode::remoteNotFound,
                      "The directory for " + path + " does not exist on " + server + ": make it first."};
    }
    return UrlError{
        UrlErrorCode::remoteNotFound,
        "There is no " + path + (renames ? " (or no directory for its new name)" : "") + " on " + server + "."};
  }
  if (code == CURLE_REMOTE_ACCESS_DENIED || mentions(message, "Permission denied")) {
    return UrlError{UrlErrorCode::permissionDenied, "The server " + site.target->hostPort + " denied permission to " +
                                                        operationPhrase(*site.request, *site.target) + "."};
  }
  if (code == CURLE_REMOTE_DISK_FULL || mentions(message, "No space") || mentions(message, "quota")) {
    return UrlError{UrlErrorCode::diskFull, "The server " + site.target->hostPort + " has no space left to " +
                                                operationPhrase(*site.request, *site.target) + "."};
  }
  if (code == CURLE_QUOTE_ERROR || code == CURLE_UPLOAD_FAILED) {
    // SFTP version 3, which OpenSSH speaks, reports most failures as a bare "failure".
    std::string reason = message.empty() ? "" : ": " + detail(message);
    std::string hint = site.request->operation == SshOperation::makeDirectory ? " (it may exist already)"
                       : site.request->operation == SshOperation::upload      ? " (its disk may be full)"
                                                                              : "";
    return UrlError{UrlErrorCode::other, "The server " + site.target->hostPort + " could not " +
                                             operationPhrase(*site.request, *site.target) + hint + reason + "."};
  }
  return std::nullopt;
}

}  // namespace

std::string sftpCommandPath(std::string_view decodedPath) {
  std::string_view path = decodedPath;
  if (path.starts_with("/~/")) path.remove_prefix(3);
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::variant<SshTarget, UrlError> sshTarget(std::string_view text) {
  if (const auto& failure = loadCurl()) return *failure;
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl().url());
  if (!handle || curl().urlSet(handle.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return sshBadUrlError(text);
  }
  if (urlPart(handle.get(), CURLUPART_SCHEME) != "sftp") return sshBadUrlError(text);
  SshTarget target;
  target.url = urlPart(handle.get(), CURLUPART_URL);
  std::string host = urlPart(handle.get(), CURLUPART_HOST);
  std::string port = urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  target.path = urlPart(handle.get(), CURLUPART_PATH, CURLU_URLDECODE);
  if (host.empty() || target.path.empty() || target.path.find('\0') != std::string::npos) {
    return sshBadUrlError(text);
  }
  target.hostPort = host + ":" + port;
  target.serverUrl = "sftp://" + target.hostPort + "/";
  target.commandPath = sftpCommandPath(target.path);
  return target;
}

std::string keyBlobType(std::string_view blob) {
  std::string_view type;
  return readSshString(blob, type) ? std::string(type) : std::string();
}

std::string keyBlobFingerprint(std::string_view blob) {
  Sha256Function sha256 = sha256Function();
  if (sha256 == nullptr) return {};
  unsigned char digest[32];
  sha256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  std::string text = encodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

std::string privateKeyFileType(const std::string& path) {
  std::ifstream file(path);
  std::string line, body;
  if (!std::getline(file, line)) return {};
  if (line.starts_with("-----BEGIN RSA PRIVATE KEY")) return "ssh-rsa";
  if (line.starts_with("-----BEGIN EC PRIVATE KEY")) return "ecdsa";
  if (!line.starts_with("-----BEGIN OPENSSH PRIVATE KEY")) return {};
  while (std::getline(file, line) && !line.starts_with("-----END")) body += line;
  auto decoded = decodeBase64Strict(body);
  if (!decoded) return {};
  // "openssh-key-v1\0", cipher, KDF, KDF options, the number of keys, then the first public key,
  // all unencrypted.
  std::string_view data(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!data.starts_with(kMagic)) return {};
  data.remove_prefix(kMagic.size());
  std::string_view field;
  for (int i = 0; i < 3; ++i) {
    if (!readSshString(data, field)) return {};
  }
  if (data.size() < 4) return {};
  data.remove_prefix(4);
  if (!readSshString(data, field)) return {};
  return keyBlobType(field);
}

UrlError describeSshFailure(CURLcode code, const SshFailureSite& site) {
  const std::string server = site.target->hostPort;
  std::string_view message = site.curlMessage;
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
      return hostKeyFailure(site);
    case CURLE_LOGIN_DENIED:
      return loginFailure(site);
    case CURLE_FAILED_INIT:
    case CURLE_SSH:
      if (mentions(message, "exchange encryption keys") || mentions(message, "hostkey") ||
          mentions(message, "host key")) {
        return {UrlErrorCode::secureConnectionFailed,
                "Could not agree on a host key with the server " + server +
                    ": this libssh2 checks host keys only with ssh-rsa (SHA-1), which current OpenSSH servers no "
                    "longer offer, so a server whose only host key is RSA cannot be reached; give it an ed25519 "
                    "or ECDSA host key (ssh-keygen -A)."};
      }
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      return sshCancelledError(site.target->url);
    default:
      break;
  }
  if (auto remote = remoteFailure(code, site)) return *remote;
  // A connection that ends mid-upload (the server's session killed, the network gone) comes as a
  // failed send or receive, or, when libssh2 sees it first, as an error of its layer with no message.
  const bool connectionEnded = code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING;
  if (site.request->operation == SshOperation::upload && site.bytesSent > 0 && (connectionEnded || code == CURLE_SSH)) {
    return {UrlErrorCode::connectionLost, "The connection to the server " + server +
                                              " was cut during the upload, after " + std::to_string(site.bytesSent) +
                                              " of its " + std::to_string(site.request->bodyBytes) + " bytes."};
  }
  if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
      code == CURLE_OPERATION_TIMEDOUT || code == CURLE_OUT_OF_MEMORY) {
    const std::string host = server.substr(0, server.rfind(':'));
    return describeCurlFailure(code, FailureSite{site.target->url, server, host, site.osErrno, site.curlMessage});
  }
  if (connectionEnded) {
    return {UrlErrorCode::connectionLost, "The connection to the server " + server + " was lost" +
                                              (message.empty() ? std::string(".") : ": " + detail(message) + ".")};
  }
  std::string reason = detail(message);
  if (reason.empty()) reason = detail(curl().easyStrerror(code));
  return {UrlErrorCode::other, "The SFTP operation on " + site.target->url + " failed: " + reason + "."};
}

UrlError sshBadUrlError(std::string_view text) {
  return {UrlErrorCode::badUrl,
          "The URL \"" + std::string(text) + "\" is not an SFTP URL of a file: sftp://host[:port]/path is expected."};
}

UrlError sshUnavailableError() {
  return {UrlErrorCode::notStarted, "This system's libcurl was built without SFTP, so SFTP cannot be used."};
}

UrlError noAgentError(std::string_view hostPort) {
  return {UrlErrorCode::loginRefused,
          "There is no ssh-agent to log in to the server " + std::string(hostPort) +
              " with (SSH_AUTH_SOCK is not set): start one and add your key with ssh-add, or give a private key "
              "file or a password."};
}

UrlError sshCancelledError(std::string_view url) {
  return {UrlErrorCode::cancelled, "The SFTP operation on " + std::string(url) + " was cancelled."};
}

UrlError sshIdleTimeoutError(std::string_view url, double limit) {
  return {UrlErrorCode::timedOut, "The SFTP operation on " + std::string(url) +
                                      " timed out: nothing was sent or received for " + seconds(limit) + " seconds."};
}

UrlError sshResourceTimeoutError(std::string_view url, double limit) {
  return {UrlErrorCode::timedOut, "The SFTP operation on " + std::string(url) + " timed out: it took longer than the " +
                                      seconds(limit) + " seconds allowed for it."};
}

UrlError sshBodyShortError(std::string_view url, long long sent, long long announced) {
  return {UrlErrorCode::bodyStreamFailed, "The upload to " + std::string(url) + " ended after " + std::to_string(sent) +
                                              " of its " + std::to_string(announced) + " bytes."};
}

UrlError sshBodyReadError(std::string_view url, int osErrno) {
  return {UrlErrorCode::bodyStreamFailed,
          "The body of the upload to " + std::string(url) + " could not be read: " + std::strerror(osErrno) + "."};
}

}  // namespace tessary::curl_adapter
