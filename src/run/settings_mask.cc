/*
 * Turns the settings map into the matcher's list, pairing each value with the "(setting NAME)"
 * text that stands in for it.
 */
#include "run/settings_mask.h"

#include <vector>

namespace tessary {

namespace {

std::vector<SecretValue> namedValues(const std::map<std::string, std::string>& settings) {
  std::vector<SecretValue> values;
  for (const auto& [name, value] : settings) values.push_back(SecretValue{value, "(setting " + name + ")"});
  return values;
}

}  // namespace

SettingsMask::SettingsMask(const std::map<std::string, std::string>& settings) : matcher_(namedValues(settings)) {}

}  // namespace tessary
