#pragma once

// What the worker's own messages may show of the host's settings: none of their values. The
// settings are for the script, and may be secrets (a password, a signing key) that the host keeps
// out of the script's text on purpose.

#include <map>
#include <string>
#include <string_view>

#include "base/secret_matcher.h"

namespace tessary {

// Replaces each occurrence of a non-empty settings value in a text, in every form SecretMatcher
// finds, with "(setting NAME)". Immutable after construction, so safe to use from any thread.
class SettingsMask {
 public:
  SettingsMask() = default;
  explicit SettingsMask(const std::map<std::string, std::string>& settings);

  std::string apply(std::string_view text, TextEnd end = TextEnd::complete) const {
    return matcher_.replace(text, end);
  }

 private:
  SecretMatcher matcher_;
};

}  // namespace tessary
