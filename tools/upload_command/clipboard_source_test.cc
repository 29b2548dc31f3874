#include "upload_command/clipboard_source.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessary {
namespace {

using Paths = std::optional<std::vector<std::string>>;

// What file managers put on the clipboard as a list of copied files, and what is not one.
TEST(LocalFilePaths, TakesLocalFileUrisAndRefusesEverythingElse) {
  struct Case {
    std::string list;
    Paths paths;
  };
  const std::vector<Case> cases = {
      {"file:///home/a/shot.png\r\n", Paths({"/home/a/shot.png"})},
      {"# copied\r\nfile:///a%20b/%E2%82%AC.txt\r\nFILE://localhost/c%23d\n\n", Paths({"/a b/€.txt", "/c#d"})},
      {"file:/plain/form", Paths({"/plain/form"})},
      {"file:///tmp/x?query#fragment", Paths({"/tmp/x"})},
      {"file:///odd%2", Paths({"/odd%2"})},
      // Links elsewhere are a text, not files; one of them spoils the list.
      {"https://example.com/a.png\r\n", std::nullopt},
      {"file:///tmp/a\r\nhttps://example.com/b\r\n", std::nullopt},
      {"file://otherhost/tmp/a", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file:relative/a", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
      {"# only a comment\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(localFilePaths(c.list), c.paths) << c.list;
}

}  // namespace
}  // namespace tessary
