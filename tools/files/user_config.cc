#include "files/user_config.h"

#include <simdjson.h>

#include <utility>

#include "base/file_text.h"
#include "files/user_directories.h"  // checkPrivatePlace

namespace tessary {

namespace fs = std::filesystem;

SwitchFile SwitchFile::read(const fs::path& file) {
  SwitchFile read;
  read.file_ = file;
  auto document = readWholeFile(file);
  if (!document.ok()) return read;
  if (Status safe = checkPrivatePlace(file); !safe.ok()) {
    read.refused_ = std::move(safe);
    return read;
  }
  simdjson::dom::parser parser;
  simdjson::dom::object root;
  if (parser.parse(*document).get_object().get(root) != simdjson::SUCCESS) {
    read.refused_ = Status::invalidArgument(file.string() + " is no JSON object");
    return read;
  }
  for (auto [key, value] : root) {
    bool flag = false;
    // The first of a repeated key counts, as a lookup by key finds it.
    read.members_.try_emplace(
        std::string(key), value.get_bool().get(flag) == simdjson::SUCCESS ? std::optional<bool>(flag) : std::nullopt);
  }
  return read;
}

Result<bool> SwitchFile::boolean(std::string_view key, bool absent) const {
  if (!refused_.ok()) return refused_;
  const auto member = members_.find(key);
  if (member == members_.end()) return absent;
  if (!member->second) {
    std::string message = "\"";  // built by appends: GCC 12 at -O3 misreads a chain of + here (-Wrestrict)
    message.append(key).append("\" in ").append(file_.string()).append(" is no true or false");
    return Status::invalidArgument(std::move(message));
  }
  return *member->second;
}

UserConfig UserConfig::read(const fs::path& configDirectory) {
  const SwitchFile file = SwitchFile::read(configDirectory / "config.json");
  return UserConfig{file.boolean("notify", false), file.boolean("history", true)};
}

}  // namespace tessary
