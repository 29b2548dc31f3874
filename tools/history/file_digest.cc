/*
 * Computes SHA-256 digests as hexadecimal text, from strings in memory or from a file read in
 * blocks on a background thread. Both ways start a context, feed it bytes in order and finish it
 * once, so how the input is split does not change the digest. The thread leaves its result in
 * digest_, which wait() reads only after joining; a failed read or a stop leaves none.
 */
#include "history/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string_view>

#include "base/unique_fd.h"

namespace tessary {
namespace {

// Large enough that a read's cost is the copy, small enough to stay in the cache.
constexpr std::size_t kReadBytes = 1 << 20;

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, ContextFree>;

DigestContext startSha256() {
  DigestContext context(EVP_MD_CTX_new());
  // A context that cannot be initialised is dropped, so callers need only test for null.
  if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) context.reset();
  return context;
}

std::optional<std::string> finishHex(EVP_MD_CTX* context) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1) return std::nullopt;
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first: byte 0xba becomes "ba".
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0xf]);
  }
  return hex;
}

std::optional<std::string> hashFile(const std::filesystem::path& file, std::stop_token stop) {
  DigestContext context = startSha256();
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!context || !fd.valid()) return std::nullopt;
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<char[]> buffer(new char[kReadBytes]);
  for (;;) {
    // Tested before each read, so a stop takes effect after at most one block.
    if (stop.stop_requested()) return std::nullopt;
    const ssize_t got = ::read(fd.get(), buffer.get(), kReadBytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(got)) != 1) return std::nullopt;
  }
  return finishHex(context.get());
}

}  // namespace

std::string sha256Hex(const std::vector<std::string>& pieces) {
  DigestContext context = startSha256();
  if (!context) return {};
  for (const std::string& piece : pieces) EVP_DigestUpdate(context.get(), piece.data(), piece.size());
  return finishHex(context.get()).value_or("");
}

FileDigest::FileDigest(std::filesystem::path file)
    : thread_([this, file = std::move(file)](std::stop_token stop) { digest_ = hashFile(file, stop); }) {}

// The join follows in thread_'s own destructor, which runs before digest_'s because thread_ is
// declared later.
FileDigest::~FileDigest() { thread_.request_stop(); }

std::optional<std::string> FileDigest::wait() {
  // A second call finds nothing to join and returns the same digest.
  if (thread_.joinable()) thread_.join();
  return digest_;
}

}  // namespace tessary
