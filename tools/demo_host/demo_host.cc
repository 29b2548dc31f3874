#include "demo_host/demo_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <tessary/protocol/messages.h>
#include "base/ascii_case.h"
#include "base/uuid.h"
#include "base/write_all.h"
#include "protocol/json_writer.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kContentTypesDirectory = ".content-types";
// Each stored file's deletion token, readable by the host's user alone.
constexpr std::string_view kDeletionTokensDirectory = ".deletion-tokens";
constexpr std::string_view kDeletionTokenField = "X-Delete-Token";
// Each short link's target, one file per code.
constexpr std::string_view kShortLinksDirectory = ".short-links";
// The longest link shortened, and the most a request to shorten one may carry.
constexpr std::size_t kLinkBytes = 8192;
constexpr std::size_t kShortenBodyBytes = 4 * kLinkBytes;
constexpr std::string_view kDefaultContentType = "application/octet-stream";
constexpr std::size_t kServeChunkBytes = 1 << 20;
// The longest content type read back from a sidecar file.
constexpr std::size_t kContentTypeBytes = 1024;

// Extensions for raw uploads that arrive without a name to take one from.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kExtensionsByType{{
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"application/pdf", "pdf"},
    {"text/plain", "txt"},
    {"application/json", "json"},
    {"video/mp4", "mp4"},
}};

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The extension of `name` when it is short and plain (letters and digits only), else empty.
std::string plainExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= name.size() || name.size() - dot - 1 > 10) {
    return "";
  }
  std::string extension(name.substr(dot + 1));
  bool plain = std::all_of(extension.begin(), extension.end(),
                           [](char c) { return isNameCharacter(c) && c != '-' && c != '_'; });
  if (!plain) return "";
  return asciiLowered(extension);
}

std::string freshName(std::string_view nameHint, std::string_view contentType) {
  std::string name = randomUuidText();
  std::transform(name.begin(), name.end(), name.begin(), asciiLower);
  std::string extension = plainExtension(nameHint);
  if (extension.empty()) {
    for (const auto& [type, typeExtension] : kExtensionsByType) {
      if (contentType == type) extension = typeExtension;
    }
  }
  if (!extension.empty()) name += "." + extension;
  return name;
}

// True for the names freshName makes: one plain component that cannot leave the directory.
bool isStoredName(std::string_view name) {
  if (name.empty() || name.size() > 64 || !isNameCharacter(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isNameCharacter(c) || c == '.'; }) &&
         name.find("..") == std::string_view::npos;
}

std::string mediaType(std::string contentType) {
  // Header values cannot hold line breaks, but a multipart part header is parsed by the library too;
  // keep what is stored to one plain line.
  contentType.erase(
      std::remove_if(contentType.begin(), contentType.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }),
      contentType.end());
  return contentType.empty() ? std::string(kDefaultContentType) : contentType;
}

// The first line of the sidecar file, opened as the data file is: a link is not followed, so a
// link planted there cannot make the first line of another file a response header. "" when it
// cannot be read.
std::string sidecarLine(const fs::path& sidecar) {
  const int fd = ::open(sidecar.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text(kContentTypeBytes, '\0');
  const ssize_t got = ::read(fd, text.data(), text.size());
  ::close(fd);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text.substr(0, text.find('\n'));
}

// 32 random hex digits (128 bits from getrandom), given once with the upload's answer.
std::string freshDeletionToken() {
  std::string token = randomUuidText();
  std::erase(token, '-');
  std::transform(token.begin(), token.end(), token.begin(), asciiLower);
  return token;
}

// Compares every byte whatever differs first, so that the time taken tells nothing of a token.
bool sameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// Each connection holds one of these threads while its requests are read and answered: a browser
// opens six at most, a script a few, so a host stays answering while dozens of slow clients hang
// on, each for kRequestHeadTimeout at most. A waiting thread costs little.
constexpr std::size_t kServingThreads = 64;
// How long a read or a write may wait for the client (the library's default, said here).
constexpr std::chrono::seconds kReadWriteTimeout{5};
// How long a request's line and header fields may take, from its first byte: a client that sends
// them a byte now and then would otherwise hold a thread for as long as it likes. Browsers and
// scripts send them in one piece.
constexpr std::chrono::seconds kRequestHeadTimeout{5};

// A connection to a client, read and written with the timeouts above. The library's own stream
// bounds each wait, not a request head as a whole.
class ClientStream final : public httplib::Stream {
 public:
  explicit ClientStream(int socket) : socket_(socket) {}

  // Starts the clock of a request head; headReceived() stops it.
  void startHead() { headDeadline_ = Clock::now() + kRequestHeadTimeout; }
  void headReceived() { headDeadline_.reset(); }
  // A head was started and did not arrive whole (it was cut off, too slow or malformed).
  bool headIncomplete() const { return headDeadline_.has_value(); }

  // Waits for the client's next request; false when none comes within `idle` or it went away.
  bool awaitRequest(std::chrono::milliseconds idle) const { return readBuffered() || waitFor(POLLIN, idle); }

  // While a head is read, a read waits until its deadline at most.
  bool is_readable() const override {
    if (readBuffered()) return true;
    std::chrono::milliseconds wait = kReadWriteTimeout;
    if (headDeadline_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*headDeadline_ - Clock::now());
      if (left.count() <= 0) return false;
      wait = std::min(wait, left);
    }
    return waitFor(POLLIN, wait);
  }
  bool is_writable() const override { return waitFor(POLLOUT, kReadWriteTimeout); }

  // Small reads (the head is read a byte at a time) come from a buffer; large ones go straight in.
  ssize_t read(char* data, std::size_t size) override {
    if (!readBuffered()) {
      if (!is_readable()) return -1;
      const bool direct = size >= buffer_.size();
      ssize_t got;
      while ((got = ::recv(socket_, direct ? data : buffer_.data(), direct ? size : buffer_.size(), 0)) < 0 &&
             errno == EINTR) {
      }
      if (got <= 0 || direct) return got;
      bufferStart_ = 0;
      bufferEnd_ = static_cast<std::size_t>(got);
    }
    const std::size_t taken = std::min(size, bufferEnd_ - bufferStart_);
    std::memcpy(data, buffer_.data() + bufferStart_, taken);
    bufferStart_ += taken;
    return static_cast<ssize_t>(taken);
  }

  ssize_t write(const char* data, std::size_t size) override {
    if (!is_writable()) return -1;
    ssize_t sent;
    while ((sent = ::send(socket_, data, size, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  int socket() const override { return socket_; }

 private:
  using Clock = std::chrono::steady_clock;

  bool readBuffered() const { return bufferStart_ < bufferEnd_; }

  bool waitFor(short events, std::chrono::milliseconds wait) const {
    pollfd ready{socket_, events, 0};
    int count;
    while ((count = ::poll(&ready, 1, static_cast<int>(wait.count()))) < 0 && errno == EINTR) {
    }
    return count > 0;  // an error or a hang-up too: the read or write that follows says which
  }

  template <typename NameOf>
  void address(NameOf nameOf, std::string& ip, int& port) const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    char text[INET6_ADDRSTRLEN] = "";
    port = 0;
    if (nameOf(socket_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return;
    if (storage.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
      ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      port = ntohs(in.sin_port);
    } else if (storage.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      port = ntohs(in6.sin6_port);
    }
    ip = text;
  }

  int socket_;
  std::optional<Clock::time_point> headDeadline_;
  std::array<char, 4096> buffer_{};
  std::size_t bufferStart_ = 0;
  std::size_t bufferEnd_ = 0;
};

// The library's server, with connections read through ClientStream on a pool of kServingThreads.
class GuardedServer final : public httplib::Server {
 public:
  GuardedServer() {
    new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  }

  // The library listens with a backlog of 5: beyond that, the system drops new connections and
  // their clients try again only after a second or more, although threads are free. Listening
  // again on the bound socket sets the system's full backlog.
  void listenWithFullBacklog() { ::listen(svr_sock_, SOMAXCONN); }

 private:
  // Serves the connection's requests, as the library does: up to its keep-alive count, each after
  // at most its keep-alive wait, until the client or the server closes.
  bool process_and_close_socket(socket_t socket) override {
    ClientStream stream(socket);
    const std::chrono::milliseconds idle = std::chrono::seconds(keep_alive_timeout_sec_);
    bool served = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      if (!stream.awaitRequest(idle)) break;
      stream.startHead();
      bool connectionClosed = false;
      served =
          process_request(stream, left == 1, connectionClosed, [&stream](httplib::Request&) { stream.headReceived(); });
      // After a head that did not arrive whole, the next byte's place in a request is unknown.
      if (!served || connectionClosed || stream.headIncomplete()) break;
    }
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
    return served;
  }
};

void replyError(httplib::Response& response, int status, std::string_view message) {
  response.status = status;
  response.set_content("{\"error\":" + jsonQuoted(message) + "}", "application/json");
}

// Held while an upload is put into place, so that a name is taken by one upload only: guards the
// names in the directory.
std::mutex placingMutex;

enum class Placed { stored, nameTaken, failed };

// One upload being written: a hidden partial file, renamed into place when it is complete, so that
// a GET never serves half of one. Removes the partial file unless committed.
class StoredUpload {
 public:
  StoredUpload(const fs::path& directory, std::string name, std::string contentType)
      : directory_(directory),
        name_(std::move(name)),
        contentType_(std::move(contentType)),
        deletionToken_(freshDeletionToken()) {
    partialPath_ = directory_ / (".partial-" + name_);
    fd_ = ::open(partialPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  }
  ~StoredUpload() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) {
      std::error_code ignored;
      fs::remove(partialPath_, ignored);
    }
  }
  StoredUpload(const StoredUpload&) = delete;
  StoredUpload& operator=(const StoredUpload&) = delete;

  bool ok() const { return fd_ >= 0 && !failed_; }
  const std::string& name() const { return name_; }
  const std::string& deletionToken() const { return deletionToken_; }

  bool write(const char* data, std::size_t length) {
    if (ok() && writeAll(fd_, std::string_view(data, length))) failed_ = true;
    return ok();
  }

  // Puts the file into place with what is kept beside it, unless a file of its name is there (a
  // name the upload asked for).
  Placed commit() {
    if (!ok() || ::close(std::exchange(fd_, -1)) != 0) return Placed::failed;
    std::lock_guard lock(placingMutex);
    std::error_code error;
    if (fs::exists(fs::symlink_status(directory_ / name_, error))) return Placed::nameTaken;
    if (!writeSidecar(directory_ / kContentTypesDirectory / name_, contentType_, 0644) ||
        !writeSidecar(directory_ / kDeletionTokensDirectory / name_, deletionToken_, 0600)) {
      return Placed::failed;
    }
    fs::rename(partialPath_, directory_ / name_, error);
    committed_ = !error;
    return committed_ ? Placed::stored : Placed::failed;
  }

 private:
  // O_NOFOLLOW: a link planted under the fresh name is not written through.
  static bool writeSidecar(const fs::path& path, std::string_view text, mode_t mode) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (file < 0) return false;
    const bool written = !writeAll(file, text);
    return ::close(file) == 0 && written;
  }

  fs::path directory_;
  std::string name_;
  std::string contentType_;
  std::string deletionToken_;
  fs::path partialPath_;
  int fd_ = -1;
  bool failed_ = false;
  bool committed_ = false;
};

// What reading a request's body left: the upload being stored (none when a form has no part named
// "file") and whether the library read the body to its end (false also when withinLimit refused).
struct ReceivedBody {
  std::unique_ptr<StoredUpload> upload;
  bool received = false;
};

// Reads a form, storing its first part named "file" (under `askedName` when given) and reading past
// the others.
ReceivedBody receiveForm(const fs::path& directory, const std::optional<std::string>& askedName,
                         const httplib::ContentReader& reader, const std::function<bool(std::size_t)>& withinLimit) {
  ReceivedBody body;
  bool inFilePart = false;
  body.received = reader(
      [&](const httplib::MultipartFormData& part) {
        inFilePart = part.name == "file" && !body.upload;
        if (inFilePart) {
          std::string type = mediaType(part.content_type);
          body.upload =
              std::make_unique<StoredUpload>(directory, askedName.value_or(freshName(part.filename, type)), type);
        }
        return true;
      },
      [&](const char* data, std::size_t length) {
        return withinLimit(length) && (!inFilePart || body.upload->write(data, length));
      });
  return body;
}

// Stores the whole body as the file, named `askedName` or after `nameHint`, and typed by its
// Content-Type.
ReceivedBody receiveRawBody(const fs::path& directory, const httplib::Request& request, const std::string& nameHint,
                            const std::optional<std::string>& askedName, const httplib::ContentReader& reader,
                            const std::function<bool(std::size_t)>& withinLimit) {
  ReceivedBody body;
  std::string type = mediaType(request.get_header_value("Content-Type"));
  body.upload = std::make_unique<StoredUpload>(directory, askedName.value_or(freshName(nameHint, type)), type);
  body.received = reader(
      [&](const char* data, std::size_t length) { return withinLimit(length) && body.upload->write(data, length); });
  return body;
}

// POST or PUT /upload[/NAME][?name=STORED]: stores the body, or a form's file part, under a fresh
// name (or the one asked for, when it is free) and answers with its URL on `port`.
void receiveUpload(const fs::path& directory, std::uint64_t maxBytes, int port, const httplib::Request& request,
                   httplib::Response& response, const httplib::ContentReader& reader) {
  const std::string tooLargeMessage =
      "The upload is larger than the " + std::to_string(maxBytes) + " bytes that this host accepts.";
  // A body announced as too large is refused unread; a chunked one once it has grown too large.
  if (request.has_header("Content-Length") &&
      std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10) > maxBytes) {
    replyError(response, 413, tooLargeMessage);
    return;
  }
  std::optional<std::string> askedName;
  if (request.has_param("name")) {
    askedName = request.get_param_value("name");
    std::error_code error;
    if (!isStoredName(*askedName)) {
      replyError(response, 400,
                 "The name asked for is not one this host stores: up to 64 ASCII letters, digits, -, _ and ., "
                 "without .. and starting with a letter, a digit, - or _.");
      return;
    }
    if (fs::exists(fs::symlink_status(directory / *askedName, error))) {
      replyError(response, 409, "A file named " + *askedName + " is stored already.");
      return;
    }
  }
  std::uint64_t bodyBytes = 0;
  const std::function<bool(std::size_t)> withinLimit = [&](std::size_t length) {
    return (bodyBytes += length) <= maxBytes;
  };
  ReceivedBody body;
  if (request.is_multipart_form_data()) {
    body = receiveForm(directory, askedName, reader, withinLimit);
    if (body.received && !body.upload) {
      replyError(response, 400, "The form has no part named \"file\".");
      return;
    }
  } else {
    const std::string nameHint = request.matches.size() > 1 ? request.matches[1].str() : "";
    body = receiveRawBody(directory, request, nameHint, askedName, reader, withinLimit);
  }
  if (bodyBytes > maxBytes) {
    replyError(response, 413, tooLargeMessage);
    return;
  }
  const Placed placed = body.received ? body.upload->commit() : Placed::failed;
  if (placed == Placed::nameTaken) {
    replyError(response, 409, "A file named " + body.upload->name() + " is stored already.");
    return;
  }
  if (placed != Placed::stored) {
    replyError(response, 500, "The upload could not be stored.");
    return;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string& name = body.upload->name();
  const std::string& token = body.upload->deletionToken();
  response.status = 200;
  response.set_content("{\"url\":" + jsonQuoted(base + "/f/" + name) +
                           ",\"deletionURL\":" + jsonQuoted(base + "/delete/" + name + "?token=" + token) +
                           ",\"deleteToken\":" + jsonQuoted(token) + "}",
                       "application/json");
}

// DELETE /f/NAME with the upload's token in X-Delete-Token, or GET /delete/NAME?token=TOKEN (the
// link the answer gave): removes the file and what is kept beside it.
void deleteStoredFile(const fs::path& directory, const httplib::Request& request, httplib::Response& response) {
  const std::string name = request.matches[1].str();
  const std::string given = request.method == "DELETE" ? request.get_header_value(std::string(kDeletionTokenField))
                                                       : request.get_param_value("token");
  std::error_code error;
  if (!isStoredName(name) || !fs::is_regular_file(fs::symlink_status(directory / name, error))) {
    replyError(response, 404, "No such file.");
    return;
  }
  // Read as the content type is: a link planted there is not followed.
  const std::string kept = sidecarLine(directory / kDeletionTokensDirectory / name);
  if (!sameToken(given, kept)) {
    replyError(response, 403, "The deletion token is missing or is not this file's.");
    return;
  }
  if (!fs::remove(directory / name, error) || error) {
    replyError(response, error ? 500 : 404, error ? "The file could not be deleted." : "No such file.");
    return;
  }
  fs::remove(directory / kContentTypesDirectory / name, error);
  fs::remove(directory / kDeletionTokensDirectory / name, error);
  if (request.method == "DELETE") {
    response.status = 204;
  } else {
    response.set_content("Deleted.\n", "text/plain");
  }
}

// True for an absolute http or https URL with a host, on one line: what a redirect may lead to. A
// javascript:, data: or file: link is never handed out under this host's name.
bool isWebLink(std::string_view link) {
  if (link.empty() || link.size() > kLinkBytes) return false;
  if (std::any_of(link.begin(), link.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) return false;
  const std::string lower = asciiLowered(link.substr(0, 8));
  const std::size_t authority = lower.starts_with("http://") ? 7 : lower.starts_with("https://") ? 8 : 0;
  if (authority == 0 || authority >= link.size()) return false;
  const char first = link[authority];
  return first != '/' && first != '?' && first != '#';
}

// A short link's code: 12 lowercase hex digits (48 random bits).
std::string freshShortCode() { return freshDeletionToken().substr(0, 12); }

bool isShortCode(std::string_view code) {
  return code.size() == 12 &&
         std::all_of(code.begin(), code.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The link a request to /shorten names: the field "url" of its query, of a form body
// (application/x-www-form-urlencoded or multipart/form-data) or, for any other type, the body
// itself as plain text. False when the body is larger than kShortenBodyBytes.
bool requestedLink(const httplib::Request& request, const httplib::ContentReader& reader, std::string& link) {
  std::size_t bodyBytes = 0;
  const auto withinLimit = [&bodyBytes](std::size_t length) { return (bodyBytes += length) <= kShortenBodyBytes; };
  bool received;
  if (request.is_multipart_form_data()) {
    bool inLinkPart = false;
    received = reader(
        [&](const httplib::MultipartFormData& part) {
          inLinkPart = part.name == "url" && link.empty();
          return true;
        },
        [&](const char* data, std::size_t length) {
          if (inLinkPart) link.append(data, length);
          return withinLimit(length);
        });
  } else {
    std::string body;
    received = reader([&](const char* data, std::size_t length) {
      body.append(data, length);
      return withinLimit(length);
    });
    if (request.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
      httplib::Params fields;
      httplib::detail::parse_query_text(body, fields);
      if (auto field = fields.find("url"); field != fields.end()) link = field->second;
    } else {
      link = std::move(body);
      while (!link.empty() && (link.back() == '\n' || link.back() == '\r')) link.pop_back();
    }
  }
  if (link.empty() && request.has_param("url")) link = request.get_param_value("url");
  return received && bodyBytes <= kShortenBodyBytes;
}

// POST /shorten: keeps the link under a fresh code and answers {"url":"http://127.0.0.1:PORT/s/CODE"}.
void shortenLink(const fs::path& directory, int port, const httplib::Request& request, httplib::Response& response,
                 const httplib::ContentReader& reader) {
  std::string link;
  if (!requestedLink(request, reader, link) || link.size() > kLinkBytes) {
    replyError(response, 413, "A link to shorten is at most " + std::to_string(kLinkBytes) + " bytes.");
    return;
  }
  if (link.empty()) {
    replyError(response, 400, "Name the link to shorten in the field \"url\".");
    return;
  }
  if (!isWebLink(link)) {
    replyError(response, 400, "Only http and https links with a host are shortened.");
    return;
  }
  // Made with the first link, so that a host that never shortens keeps its directory as it was.
  std::error_code ignored;
  fs::create_directories(directory / kShortLinksDirectory, ignored);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string code = freshShortCode();
    const fs::path path = directory / kShortLinksDirectory / code;
    // O_EXCL: a code already given out is never overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) break;
    const bool written = !writeAll(fd, link);
    if (::close(fd) == 0 && written) {
      response.set_content("{\"url\":" + jsonQuoted("http://127.0.0.1:" + std::to_string(port) + "/s/" + code) + "}",
                           "application/json");
      return;
    }
    fs::remove(path, ignored);
    break;
  }
  replyError(response, 500, "The link could not be stored.");
}

// GET /s/CODE: a redirect to the link kept under CODE.
void followShortLink(const fs::path& directory, const httplib::Request& request, httplib::Response& response) {
  const std::string code = request.matches[1].str();
  std::string link;
  if (isShortCode(code)) {
    const int fd = ::open((directory / kShortLinksDirectory / code).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      link.resize(kLinkBytes + 1);
      const ssize_t got = ::read(fd, link.data(), link.size());
      ::close(fd);
      link.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
  }
  // Checked again: only what shortenLink kept leads anywhere.
  if (!isWebLink(link)) {
    replyError(response, 404, "No such short link.");
    return;
  }
  response.set_redirect(link, 302);
}

// GET /f/NAME: a file this host stored, with the type it was uploaded with, as a download.
void serveStoredFile(const fs::path& directory, const httplib::Request& request, httplib::Response& response) {
  std::string name = request.matches[1].str();
  if (!isStoredName(name)) {
    replyError(response, 403, "Only files stored by this host are served.");
    return;
  }
  fs::path path = directory / name;
  // O_NOFOLLOW: a link placed in the directory is not followed out of it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    if (fd >= 0) ::close(fd);
    replyError(response, 404, "No such file.");
    return;
  }
  const std::string contentType = sidecarLine(directory / kContentTypesDirectory / name);
  // Served as a download would be: an uploaded HTML page or SVG image runs nothing on this origin.
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Content-Security-Policy", "sandbox; default-src 'none'");
  auto shared = std::make_shared<int>(fd);
  response.set_content_provider(
      static_cast<std::size_t>(status.st_size), mediaType(contentType),
      [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::string buffer(std::min(length, kServeChunkBytes), '\0');
        ssize_t got = ::pread(*shared, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got <= 0) return false;
        return sink.write(buffer.data(), static_cast<std::size_t>(got));
      },
      [shared](bool) { ::close(*shared); });
}

}  // namespace

DemoHost::DemoHost(fs::path directory, std::uint64_t maxBytes)
    : directory_(std::move(directory)), server_(std::make_unique<GuardedServer>()) {
  std::error_code ignored;
  fs::create_directories(directory_ / kContentTypesDirectory, ignored);
  fs::create_directories(directory_ / kDeletionTokensDirectory, ignored);
  fs::permissions(directory_ / kDeletionTokensDirectory, fs::perms::owner_all, ignored);

  // The port is read when a request comes, after bind has set it.
  auto receive = [this, maxBytes](const httplib::Request& request, httplib::Response& response,
                                  const httplib::ContentReader& reader) {
    receiveUpload(directory_, maxBytes, port_, request, response, reader);
  };
  for (const char* pattern : {"/upload", "/upload/([^/]+)"}) {
    server_->Post(pattern, receive);
    server_->Put(pattern, receive);
  }
  server_->Get("/f/(.*)", [this](const httplib::Request& request, httplib::Response& response) {
    serveStoredFile(directory_, request, response);
  });
  auto remove = [this](const httplib::Request& request, httplib::Response& response) {
    deleteStoredFile(directory_, request, response);
  };
  server_->Delete("/f/(.*)", remove);
  server_->Get("/delete/([^/?]*)", remove);
  server_->Post("/shorten", [this](const httplib::Request& request, httplib::Response& response,
                                   const httplib::ContentReader& reader) {
    shortenLink(directory_, port_, request, response, reader);
  });
  server_->Get("/s/([^/]*)", [this](const httplib::Request& request, httplib::Response& response) {
    followShortLink(directory_, request, response);
  });
  server_->Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        "tessary-demo-host: POST or PUT a file to /upload; stored files are under /f/, and each answer's "
        "deletionURL deletes its file. POST a link as the field url to /shorten for a short link under /s/.\n",
        "text/plain");
  });
  server_->set_logger([](const httplib::Request& request, const httplib::Response& response) {
    std::cerr << "tessary-demo-host: " << request.method << ' ' << request.path << " -> " << response.status << '\n';
  });
}

DemoHost::~DemoHost() = default;

std::optional<int> DemoHost::bind(int port, std::error_code& error) {
  // The library's own default adds SO_REUSEPORT, with which a second host binds a port in use
  // and the kernel splits the connections between the two. SO_REUSEADDR alone only lets a port
  // in TIME_WAIT be bound again.
  server_->set_socket_options([](socket_t socket) {
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  errno = 0;
  if (port == 0) {
    port = server_->bind_to_any_port("127.0.0.1");
  } else if (!server_->bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    // The library keeps the failed call's errno; without one the cause is unknown.
    error = std::error_code(errno != 0 ? errno : EADDRNOTAVAIL, std::generic_category());
    return std::nullopt;
  }
  static_cast<GuardedServer&>(*server_).listenWithFullBacklog();
  port_ = port;
  return port;
}

bool DemoHost::serve() {
  serving_ = true;
  bool served = stopRequested_ || server_->listen_after_bind();
  serving_ = false;
  return served;
}

void DemoHost::stop() {
  stopRequested_ = true;
  // The library's stop() does nothing until its loop runs; wait for that, or for serve() to end.
  while (serving_) {
    if (server_->is_running()) {
      server_->stop();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tessary
