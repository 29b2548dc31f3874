/*
 * Checks the escaping of form names against a table of inputs and exact outputs.
 */
#include "base/form_data_names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tessary {
namespace {

TEST(FormDataNamesTest, EscapingKeepsANameInsideItsQuotesOnItsLine) {
  // CR and LF appear in both orders, so dropping only the pair "\r\n" would fail the "line" row.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file", "file"},
      {"", ""},
      {"a\"b\"", "a%22b%22"},
      {"line\r\nbreak\n\r", "linebreak"},
      {"100% \xc3\xa9\t;=", "100% \xc3\xa9\t;="},
      {"\"\r\n\"", "%22%22"},
  };
  for (const auto& [name, escaped] : cases) EXPECT_EQ(escapeDispositionParameter(name), escaped) << name;
}

}  // namespace
}  // namespace tessary
