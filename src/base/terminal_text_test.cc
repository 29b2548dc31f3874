#include "base/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace tessary
