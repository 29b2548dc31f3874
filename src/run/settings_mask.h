#pragma once

// What the worker's own messages may show of the host's settings: none of their values. The
// settings are for the script, and may be secrets (a password, a signing key) that the host keeps
// out of the script's text on purpose.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary {

// Replaces each occurrence of a non-empty settings value in a text with "(setting NAME)". Where
// values overlap, the longest one at the earliest position is replaced; a replacement is never
// searched again. Immutable after construction, so safe to use from any thread.
class SettingsMask {
 public:
  SettingsMask() = default;
  explicit SettingsMask(const std::map<std::string, std::string>& settings);

  std::string apply(std::string_view text) const;

 private:
  std::vector<std::pair<std::string, std::string>> values_;  // (value, name), the longest value first
};

}  // namespace tessary
