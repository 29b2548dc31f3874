#pragma once

// The file of a text run (tessary-upload --sxcu CONFIG --text TEXT without FILE): the text in a
// temporary .txt file, removed when the object goes. Not shared between threads.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <tessary/base/status.h>

namespace tessary {

class TemporaryTextFile {
 public:
  // Writes `text` to a new file in the temporary directory; an ioError with the system's reason on
  // failure, which leaves no file behind.
  static Result<TemporaryTextFile> create(std::string_view text);

  TemporaryTextFile(TemporaryTextFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryTextFile& operator=(TemporaryTextFile&&) = delete;
  TemporaryTextFile(const TemporaryTextFile&) = delete;
  ~TemporaryTextFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TemporaryTextFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace tessary
