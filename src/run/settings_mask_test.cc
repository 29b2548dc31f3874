#include "run/settings_mask.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(SettingsMask, ReplacesEveryValueWithTheSettingsName) {
  const SettingsMask mask({{"password", "hunter2"}, {"token", "hunter2-extra"}, {"user", "al"}, {"empty", ""}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nothing to hide", "nothing to hide"},
      {"hunter2", "(setting password)"},
      {"a=hunter2&b=hunter2;", "a=(setting password)&b=(setting password);"},
      // The longer value wins where one holds the other.
      {"Bearer hunter2-extra", "Bearer (setting token)"},
      // A replacement is not searched again: "(setting ...)" holds no "al" that is masked.
      {"alice", "(setting user)ice"},
      {"", ""},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(mask.apply(text), masked) << text;
  EXPECT_EQ(SettingsMask().apply("hunter2"), "hunter2");
}

}  // namespace
}  // namespace tessary
