/*
 * Reads a JSON object of settings once and answers typed questions about it afterwards.
 * SwitchFile::read records each member, or one failure for the whole file, without reporting
 * either; boolean, text and shapingDefaultsOf bring the failure out when a setting is asked for.
 * UserConfig::read asks them all of one SwitchFile, so its answers come from the same reading.
 */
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
  // refused_ stays a success and members_ empty, so boolean answers with its `absent` and text
  // with none.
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
    // Each type is tried in turn and at most one fits: true sets flag, while "webp" and 2048 set
    // words, the latter as "2048". For null, 0.5 or an object neither is set, yet the member is
    // still recorded, so asking for it is an error and not an absence.
    Member member;
    bool flag = false;
    std::string_view words;
    std::int64_t number = 0;
    if (value.get_bool().get(flag) == simdjson::SUCCESS) member.flag = flag;
    if (value.get_string().get(words) == simdjson::SUCCESS) member.words = std::string(words);
    if (value.get_int64().get(number) == simdjson::SUCCESS) member.words = std::to_string(number);
    // The first of a repeated key counts, as a lookup by key finds it.
    read.members_.try_emplace(std::string(key), std::move(member));
  }
  return read;
}

Result<bool> SwitchFile::boolean(std::string_view key, bool absent) const {
  if (!refused_.ok()) return refused_;
  const auto member = members_.find(key);
  if (member == members_.end()) return absent;
  // The type must match exactly: {"notify": "true"} holds text, so it is refused here.
  if (!member->second.flag) {
    std::string message = "\"";  // built by appends: GCC 12 at -O3 misreads a chain of + here (-Wrestrict)
    message.append(key).append("\" in ").append(file_.string()).append(" is no true or false");
    return Status::invalidArgument(std::move(message));
  }
  return *member->second.flag;
}

Result<std::optional<std::string>> SwitchFile::text(std::string_view key) const {
  if (!refused_.ok()) return refused_;
  const auto member = members_.find(key);
  if (member == members_.end()) return std::optional<std::string>();
  if (!member->second.words) {
    std::string message = "\"";
    message.append(key).append("\" in ").append(file_.string()).append(" is no text or number");
    return Status::invalidArgument(std::move(message));
  }
  return member->second.words;
}

// Entries follow the order of kShapingKeys, and missing keys add none: {"quality": 85, "convert":
// false} gives an error for convert, then "85" for quality. When the whole file is refused, the
// one entry stands under the first key, "metadata".
ShapingDefaults shapingDefaultsOf(const SwitchFile& file) {
  ShapingDefaults defaults;
  for (std::string_view key : kShapingKeys) {
    auto value = file.text(key);
    if (!value.ok()) {
      // A file that cannot be read is said once, not for each key.
      const bool said = !defaults.empty() && !defaults.back().second.ok() &&
                        defaults.back().second.status().message() == value.status().message();
      if (!said) defaults.emplace_back(key, value.status());
    } else if (*value) {
      defaults.emplace_back(key, std::move(**value));
    }
  }
  return defaults;
}

UserConfig UserConfig::read(const fs::path& configDirectory) {
  const SwitchFile file = SwitchFile::read(configDirectory / "config.json");
  return UserConfig{file.boolean("notify", false), file.boolean("history", true), shapingDefaultsOf(file)};
}

}  // namespace tessary
