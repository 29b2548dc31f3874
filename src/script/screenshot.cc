/*
 * Turns the base64 text of a screenshot into a temporary PNG file that only its owner can read.
 * The text first loses a data URL header if it has one, then is decoded in full before any file is
 * created, so undecodable text leaves nothing on disk. The path is registered for removal on
 * termination before the file is opened, and each failure after that unregisters it. On success
 * the path stays registered and goes to the caller with the byte count.
 */
#include "script/screenshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "script/termination_cleanup.h"

namespace tessary {

namespace {

constexpr std::string_view kUndecodableMessage = "The screenshot couldn't be prepared for upload.";
constexpr std::string_view kWriteFailurePrefix = "The screenshot couldn't be prepared for upload: ";
constexpr std::string_view kTempFilePrefix = "tessary-upload-";
constexpr std::string_view kTempFileSuffix = ".png";

constexpr std::uint8_t kNotBase64 = 0xFF;

// Maps each byte to its six-bit value, 'A' to 0 and '/' to 63. Bytes outside the alphabet keep
// 0xFF, which no real value can reach.
constexpr std::array<std::uint8_t, 256> makeBase64Table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotBase64);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kBase64Values = makeBase64Table();

bool isWordCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The description of a failed file operation, as a sentence.
std::string describeError(std::error_code error) { return error.message() + "."; }

ScreenshotFailure writeFailure(std::error_code error) {
  return ScreenshotFailure{std::string(kWriteFailurePrefix) + describeError(error)};
}

}  // namespace

// Strips the header only when it matches completely: "data:image/png;base64,AAAA" gives "AAAA". A
// subtype with other characters, such as "svg+xml", does not match, and the text comes back whole,
// to be refused by the decoder for its ':'.
std::string_view withoutDataUrlHeader(std::string_view text) {
  constexpr std::string_view kStart = "data:image/";
  constexpr std::string_view kEnd = ";base64,";
  if (!text.starts_with(kStart)) {
    return text;
  }
  std::size_t position = kStart.size();
  while (position < text.size() && isWordCharacter(text[position])) {
    ++position;
  }
  if (position == kStart.size() || !text.substr(position).starts_with(kEnd)) {
    return text;
  }
  return text.substr(position + kEnd.size());
}

// Accepts only whole groups of four characters, with no whitespace and with '=' only as the last
// one or two. Empty text decodes to no bytes, which is a success.
std::optional<std::vector<std::uint8_t>> decodeBase64Strict(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    // The length is a nonzero multiple of 4 here, so a second to last character exists.
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  const std::size_t dataLength = text.size() - padding;
  std::uint32_t accumulator = 0;
  for (std::size_t i = 0; i < dataLength; ++i) {
    const std::uint8_t value = kBase64Values[static_cast<unsigned char>(text[i])];
    if (value == kNotBase64) {
      return std::nullopt;
    }
    accumulator = (accumulator << 6) | value;
    // Four characters make 24 bits, which leave as three bytes, highest first.
    if (i % 4 == 3) {
      bytes.push_back(static_cast<std::uint8_t>(accumulator >> 16));
      bytes.push_back(static_cast<std::uint8_t>(accumulator >> 8));
      bytes.push_back(static_cast<std::uint8_t>(accumulator));
      accumulator = 0;
    }
  }
  // Three characters hold 18 bits, of which the top 16 are data. "TWE=" has the values 19, 22 and
  // 4, so the accumulator is 79236: shifted by 10 it gives 77 ('M'), shifted by 2 and cut to a
  // byte 97 ('a').
  if (padding == 1) {
    bytes.push_back(static_cast<std::uint8_t>(accumulator >> 10));
    bytes.push_back(static_cast<std::uint8_t>(accumulator >> 2));
  } else if (padding == 2) {
    // Two characters hold 12 bits, of which the top 8 are data: "TQ==" gives 1232, and 1232 >> 4
    // is 77 ('M').
    bytes.push_back(static_cast<std::uint8_t>(accumulator >> 4));
  }
  return bytes;
}

std::variant<ScreenshotFile, ScreenshotFailure> prepareScreenshotFile(std::string_view imageBase64) {
  auto bytes = decodeBase64Strict(withoutDataUrlHeader(imageBase64));
  if (!bytes) {
    return ScreenshotFailure{std::string(kUndecodableMessage)};
  }
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
  if (error) {
    return writeFailure(error);
  }
  std::filesystem::path path =
      directory / (std::string(kTempFilePrefix) + randomUuidText() + std::string(kTempFileSuffix));

  // Remembered before the file exists, so that a terminating signal at any later moment removes it.
  rememberTempFileForTermination(path);
  // O_EXCL: never through a name that exists, a planted link included; 0600: the owner only.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) {
    // errno is copied first, since the calls that follow may change it.
    const std::error_code openError(errno, std::generic_category());
    forgetTempFileForTermination();
    return writeFailure(openError);
  }
  std::size_t written = 0;
  // One write may take fewer bytes than asked, so the loop goes on from where the last one
  // stopped.
  while (written < bytes->size()) {
    const ssize_t count = ::write(file.get(), bytes->data() + written, bytes->size() - written);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      // A count of zero sets no errno, so it is reported as a full disk.
      const std::error_code writeError(count < 0 ? errno : ENOSPC, std::generic_category());
      file.reset();
      ::unlink(path.c_str());
      // Forgotten only after the unlink, so that a signal between the two still finds the path.
      forgetTempFileForTermination();
      return writeFailure(writeError);
    }
    written += static_cast<std::size_t>(count);
  }
  // Closed by hand because a write error may surface only at close. release() gives up ownership,
  // so the destructor does not close the descriptor a second time.
  if (::close(file.release()) != 0 && errno != EINTR) {
    const std::error_code closeError(errno, std::generic_category());
    ::unlink(path.c_str());
    forgetTempFileForTermination();
    return writeFailure(closeError);
  }
  return ScreenshotFile{std::move(path), static_cast<std::int64_t>(bytes->size())};
}

}  // namespace tessary
