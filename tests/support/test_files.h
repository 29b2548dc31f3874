#pragma once

// Files for tests: a directory of a test's own, and contents to fill files with.

#include <sys/types.h>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::testing {

// An empty directory under the system's temporary directory, made with mkdtemp so that no other
// test or process shares it, and removed with all it holds on destruction. Throws
// std::runtime_error when it cannot be made.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` to the file `name` in the directory, in place of what it held; returns its path.
  std::filesystem::path writeFile(std::string_view name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// The permission bits of what `path` names (its mode & 07777); all ones when it cannot be read.
mode_t permissionsOf(const std::filesystem::path& path);

// Each regular file in `directory`, below it too.
std::vector<std::filesystem::path> filesUnder(const std::filesystem::path& directory);

// What the file at `path` holds; "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// `count` bytes of every value, the same for the same seed.
std::string randomBytes(std::size_t count, unsigned seed);

// `text` with every `from` replaced by `to`, for filling placeholders of test scripts and configs.
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

// A text of `times` copies of `piece`, for inputs nested or repeated past a bound.
std::string repeated(std::string_view piece, std::size_t times);

// True when `part` occurs in `text`.
inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace tessary::testing
