// The command's rules that a run depends on, called directly: telling a script from a file, the
// secret check on what the history keeps, what history --search finds, and the sentence of a
// clipboard command that failed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upload_command/clipboard.h"
#include "upload_command/history_record.h"
#include "upload_command/script_sniffing.h"

namespace tessary {
namespace {

TEST(NotAScript, TellsAFileFromAScriptByItsBytesAndItsName) {
  struct Case {
    std::string head;
    std::optional<std::string> name;
    std::optional<std::string> what;
  };
  // An absent name leaves the bytes alone to decide, which is how loadScript calls it. The
  // ZIP-like head is built with its length, 6, because a plain C string would end at the first NUL
  // and lose the very byte the case is about. In the 4096-byte case the NUL sits at index 4096,
  // one past the last byte examined, so it goes unseen.
  const std::vector<Case> cases = {
      {"async function uploadFile() {}", std::string("upload.js"), std::nullopt},
      {"// @setting x\n", std::nullopt, std::nullopt},
      {std::string(kPngSignature) + "IHDR", std::nullopt, "a PNG image"},
      {std::string("PK\x03\x04\0\0", 6), std::nullopt, "binary data (it holds a NUL byte)"},
      // Only the first 4096 bytes are looked at.
      {std::string(4096, 'a') + std::string(1, '\0'), std::nullopt, std::nullopt},
      {"text", std::string("holiday.jpg"), "a file to upload (image/jpeg by its name)"},
      {"text", std::string("dir/notes.txt"), "a file to upload (text/plain by its name)"},
      {"text", std::string("upload"), std::nullopt},
  };
  for (const Case& test : cases) {
    // A head without a name is cut to 8 bytes, so a failure does not print thousands of
    // characters.
    SCOPED_TRACE(test.name.value_or(test.head.substr(0, 8)));
    EXPECT_EQ(notAScript(test.head, test.name), test.what);
  }
}

TEST(HoldsSecret, FindsASecretValueInAnyFormOfAnyReportedField) {
  // The slash, plus and equals sign each change under percent-encoding, so a plain substring
  // search would miss the encoded forms.
  const std::string secret = "Abc/Def+Ghi=Jkl";
  WorkerOutput output;
  output.url = "https://h.example/a.png";
  EXPECT_FALSE(holdsSecret(output, {secret}));
  // The last two differ only in the case of their hex digits, which mean the same bytes.
  const std::vector<std::string> leaks = {
      "https://h.example/a.png?key=Abc/Def+Ghi=Jkl",
      "https://h.example/a.png?key=Abc%2FDef%2BGhi%3DJkl",
      "https://h.example/a.png?key=Abc%2fDef%2bGhi%3dJkl",
  };
  for (const std::string& leak : leaks) {
    SCOPED_TRACE(leak);
    WorkerOutput leaking = output;
    leaking.url = leak;
    EXPECT_TRUE(holdsSecret(leaking, {secret}));
    // The clean URL goes back first, so that only the deletion URL can trigger the match; the
    // reset below isolates deleteWith likewise.
    leaking.url = output.url;
    leaking.deletionURL = leak;
    EXPECT_TRUE(holdsSecret(leaking, {secret}));
    leaking.deletionURL.reset();
    leaking.deleteWith = std::map<std::string, std::string>{{"token", leak}};
    EXPECT_TRUE(holdsSecret(leaking, {secret}));
  }
}

TEST(HistoryEntryMatches, FindsTheTextInTheFieldsAPersonSearchesInAnyLetterCase) {
  HistoryEntry entry;
  entry.id = "a1b2c3";
  entry.destination = "Home-S3";
  entry.fileName = "Holiday.JPG";
  entry.url = "https://h.example/x/d654.jpg";
  entry.deletionURL = "https://h.example/delete/Token";
  // One fragment for each field set above, in the same order, in lower case even where the field
  // has capitals.
  for (const char* found : {"a1b2", "home-s3", "holiday.jpg", "/x/d654", "delete/token"}) {
    EXPECT_TRUE(historyEntryMatches(entry, found)) << found;
  }
  for (const char* missed : {"zzz", "thumb", "sha"}) EXPECT_FALSE(historyEntryMatches(entry, missed)) << missed;
}

TEST(ClipboardComplaint, JoinsTheLinesOfWhatTheCommandSaidAndBoundsIt) {
  // Each line is trimmed and the blank one dropped before joining, so no empty part appears
  // between semicolons.
  EXPECT_EQ(clipboardComplaint("  Error: Can't open display: :99 \n\n  xclip: giving up\n"),
            "Error: Can't open display: :99; xclip: giving up");
  EXPECT_EQ(clipboardComplaint(""), "");
  const std::string complaint = clipboardComplaint(std::string(500, 'x'));
  // The bound counts the text kept, not the dots: 500 characters become 200 plus 3.
  EXPECT_EQ(complaint, std::string(200, 'x') + "...");
}

}  // namespace
}  // namespace tessary
