#include "base/terminal_text.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/unique_fd.h"

namespace tessary {
namespace {

TEST(TerminalText, EveryControlCharacterButTabIsEscapedAndTheRestKept) {
  struct Case {
    std::string text;
    std::string safe;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text, tab\there", "plain text, tab\there"},
      {"bad\r\x1b[2Kok", "bad\\u000d\\u001b[2Kok"},
      {"\x1b]0;owned\x07title", "\\u001b]0;owned\\u0007title"},
      {std::string("nul\0end\n", 8), "nul\\u0000end\\u000a"},
      {"del \x7f", "del \\u007f"},
      {"csi \xc2\x9b"
       "2J next \xc2\x85 nbsp \xc2\xa0",
       "csi \\u009b2J next \\u0085 nbsp \xc2\xa0"},
      {"caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x80\xa8"},
      {"invalid \xff\xc2 end \xc2", "invalid \xff\xc2 end \xc2"},  // a lone lead byte is kept
      {"\xc2\x1b", "\xc2\\u001b"},  // a control after a cut-short sequence is still escaped
      {R"("json \"quoted\" \u001b")", R"("json \"quoted\" \u001b")"},  // already escaped: untouched
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminalSafeText(c.text), c.safe) << testing::PrintToString(c.text);
  }
}

// A terminal gets the escapes; a pipe and a file get the bytes as they were chosen.
TEST(TerminalText, OnlyATerminalGetsTheEscapes) {
  const std::string chosen = "https://h.test/a\x1b]2;t\x07";
  int controller = -1;
  int terminal = -1;
  ASSERT_EQ(openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  const UniqueFd controllerEnd(controller), terminalEnd(terminal);
  EXPECT_EQ(terminalSafeTextOn(terminal, chosen), "https://h.test/a\\u001b]2;t\\u0007");
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  EXPECT_EQ(terminalSafeTextOn(ends[1], chosen), chosen);
  const UniqueFd file(open("/dev/null", O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(terminalSafeTextOn(file.get(), chosen), chosen);
}

}  // namespace
}  // namespace tessary
