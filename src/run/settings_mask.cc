#include "run/settings_mask.h"

#include <algorithm>

namespace tessary {

SettingsMask::SettingsMask(const std::map<std::string, std::string>& settings) {
  for (const auto& [name, value] : settings) {
    if (!value.empty()) values_.emplace_back(value, name);
  }
  std::stable_sort(values_.begin(), values_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::string SettingsMask::apply(std::string_view text) const {
  if (values_.empty()) return std::string(text);
  std::string masked;
  masked.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto found = std::find_if(values_.begin(), values_.end(),
                                    [&](const auto& entry) { return text.substr(i).starts_with(entry.first); });
    if (found == values_.end()) {
      masked.push_back(text[i++]);
      continue;
    }
    masked += "(setting " + found->second + ")";
    i += found->first.size();
  }
  return masked;
}

}  // namespace tessary
