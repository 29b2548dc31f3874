// The history of uploads through tessary-upload as a person and a script read it: written under a
// scratch XDG_STATE_HOME by real runs (to the demo host, or scripts that answer at once), listed,
// searched, forgotten, and its uploads deleted or their deletion links opened.

#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <tessary/client/child_process.h>
#include "demo_host_process.h"
#include "history/file_digest.h"
#include "support/test_files.h"
#include "support/worker_process.h"
#include "tessary_upload_process.h"

#ifndef TESSARY_UPLOAD_COMMAND
#error "TESSARY_UPLOAD_COMMAND must name the tessary-upload binary"
#endif

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// Answers at once, with the file's name in the URL, so that many runs take little time.
constexpr std::string_view kAnsweringScript =
    "function uploadFile(file) { return 'https://example.invalid/u/' + encodeURIComponent(file.fileName); }\n";

// Declares a secret and a plain setting; answers with neither.
constexpr std::string_view kSecretScript =
    "// @setting token required secret — the token\n"
    "// @setting label — a plain one\n"
    "function uploadFile(file) {\n"
    "  return 'https://example.invalid/' + (settings.token.length > 0 ? 'with-token/' : '') + settings.label;\n"
    "}\n";

// Answers with its secret in the URL, as a careless script might: as it is, or as a query's value.
constexpr std::string_view kLeakingScript = "// @setting token required secret — the token\n"
                                            "// @setting encode — any value: percent-encode the token\n"
                                            "function uploadFile(file) {\n"
                                            "  return 'https://example.invalid/?key=' + (settings.encode ? "
                                            "encodeURIComponent(settings.token) : settings.token);\n"
                                            "}\n";

// Reports its details, and deletes by logging what it was given; an upload named fail.txt cannot
// be deleted, and the deletion needs the token.
constexpr std::string_view kDeletingScript =
    "// @setting token required secret — the token\n"
    "function uploadFile(file) {\n"
    "  reportUploadDetails({thumbnailURL: 'https://example.invalid/t/' + file.fileName,\n"
    "                       deletionURL: 'https://example.invalid/d/' + file.fileName,\n"
    "                       deleteWith: {name: file.fileName, version: '7'}});\n"
    "  return 'https://example.invalid/u/' + file.fileName;\n"
    "}\n"
    "function deleteUpload(upload) {\n"
    "  if (upload.deleteWith.name === 'fail.txt') throw new Error('the host said no');\n"
    "  console.log('given ' + JSON.stringify(upload) + ' with ' + settings.token.length);\n"
    "  return upload.url;\n"
    "}\n";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A JSON object's text member; "" when it has none.
std::string member(const std::string& line, const char* key) {
  simdjson::dom::parser parser;
  std::string_view value;
  if (parser.parse(line).get_object()[key].get_string().get(value) != simdjson::SUCCESS) return "";
  return std::string(value);
}

class HistoryTest : public ::testing::Test {
 protected:
  std::vector<std::string> environment() const {
    return {"XDG_CONFIG_HOME=" + config_.string(), "XDG_STATE_HOME=" + state_.string(),
            "HOME=" + scratch_.path().string(), "PATH=" + path_};
  }

  ProcessResult run(const std::vector<std::string>& arguments, const std::string& input = "") {
    return TessaryUploadProcess{environment()}.run(arguments, input);
  }

  // The URL of a successful run, its line feed dropped.
  std::string uploaded(const std::vector<std::string>& arguments) {
    ProcessResult result = run(arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    return result.standardOutput.substr(0, result.standardOutput.find('\n'));
  }

  std::string historyText() const { return readFile(historyFile_); }

  // A line of the history written by hand, as an earlier run of another version would have.
  void appendLine(const std::string& line) {
    fs::create_directories(historyFile_.parent_path());
    std::ofstream(historyFile_, std::ios::app) << line << "\n";
  }

  ScratchDirectory scratch_;
  fs::path config_ = scratch_.path() / "config";
  fs::path state_ = scratch_.path() / "state";
  fs::path historyFile_ = state_ / "tessary-upload" / "history.jsonl";
  std::string path_ = "/usr/bin:/bin";
};

// Uploads of each kind are written with what they uploaded, listed newest first with -n and
// --search, and given whole to scripts with --json.
TEST_F(HistoryTest, EachUploadIsListedSearchedAndGivenAsJson) {
  DemoHostProcess host(scratch_.path() / "store");
  ASSERT_GT(host.port(), 0);
  const std::string script = (fs::path(TESSARY_SHIPPED_SCRIPTS_DIR) / "demo-host.js").string();
  const std::string bytes = randomBytes((2 << 20) + 5, 3);
  const fs::path file = scratch_.writeFile("Holiday Photo.bin", bytes);
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "pixels";
  const fs::path shot = scratch_.writeFile("shot.png", png);

  const std::string first = uploaded({"--set", "baseUrl=" + host.baseUrl(), script, file.string()});
  ASSERT_EQ(run({"destination", "add", "demo", "demo-host", "--set", "baseUrl=" + host.baseUrl()}).exitStatus, 0);
  const std::string second = uploaded({"--to", "demo", "--text", "a note"});
  // A run that uploads nothing (a cancelled capture) is no upload of the history.
  EXPECT_EQ(run({"--to", "demo", "--screenshot", "-"}).exitStatus, 4);
  ProcessResult fromInput = run({"--to", "demo", "--screenshot", "-"}, png);
  ASSERT_EQ(fromInput.exitStatus, 0) << fromInput.standardError;
  const std::string fourth = fromInput.standardOutput.substr(0, fromInput.standardOutput.find('\n'));

  ProcessResult listed = run({"history"});
  ASSERT_EQ(listed.exitStatus, 0) << listed.standardError;
  EXPECT_EQ(listed.standardError, "");
  const std::vector<std::string> lines = linesOf(listed.standardOutput);
  ASSERT_EQ(lines.size(), 3u) << listed.standardOutput;
  EXPECT_TRUE(lines[0].ends_with("  demo  screenshot.png  " + fourth)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("  demo  text.txt  " + second)) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("  " + script + "  Holiday Photo.bin  " + first)) << lines[2];

  ProcessResult newest = run({"history", "-n", "1"});
  EXPECT_EQ(linesOf(newest.standardOutput), std::vector<std::string>{lines[0]});
  ProcessResult searched = run({"history", "--search", "holiday PHOTO"});
  EXPECT_EQ(linesOf(searched.standardOutput), std::vector<std::string>{lines[2]});
  EXPECT_EQ(run({"history", "--search", "nowhere"}).standardOutput, "");
  EXPECT_EQ(run({"history", "-n", "x"}).exitStatus, 2);
  EXPECT_EQ(run({"history", "extra"}).exitStatus, 2);

  ProcessResult json = run({"history", "--json", "-n", "3"});
  ASSERT_EQ(json.exitStatus, 0);
  const std::vector<std::string> objects = linesOf(json.standardOutput);
  ASSERT_EQ(objects.size(), 3u);
  simdjson::dom::parser parser;
  simdjson::dom::object oldest;
  ASSERT_EQ(parser.parse(objects[2]).get_object().get(oldest), simdjson::SUCCESS) << objects[2];
  EXPECT_EQ(member(objects[2], "script"), script);
  EXPECT_EQ(member(objects[2], "fileName"), "Holiday Photo.bin");
  EXPECT_EQ(member(objects[2], "url"), first);
  EXPECT_EQ(member(objects[2], "sha256"), sha256Hex({bytes}));
  EXPECT_EQ(int64_t(oldest["size"]), static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(std::regex_match(member(objects[2], "time"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(member(objects[1], "sha256"), sha256Hex({"a note"}));
  EXPECT_EQ(member(objects[0], "sha256"), sha256Hex({png}));
  EXPECT_EQ(member(objects[0], "destination"), "demo");
  EXPECT_TRUE(lines[0].starts_with(member(objects[0], "id") + "  ")) << lines[0];

  EXPECT_EQ(permissionsOf(historyFile_), 0600);
  EXPECT_EQ(permissionsOf(historyFile_.parent_path()), 0700);
  EXPECT_EQ(host.stop(SIGTERM), 0);
}

// --no-history, and {"history": false} in config.json, write nothing; a config.json that does not
// read is said, and the history kept.
TEST_F(HistoryTest, NoHistoryAndTheConfigSwitchWriteNothing) {
  const fs::path script = scratch_.writeFile("answer.js", kAnsweringScript);
  const fs::path file = scratch_.writeFile("f.txt", "x");
  uploaded({"--no-history", script.string(), file.string()});
  EXPECT_FALSE(fs::exists(historyFile_));
  fs::create_directories(config_ / "tessary-upload");
  std::ofstream(config_ / "tessary-upload" / "config.json") << "{\"history\": false}";
  uploaded({script.string(), file.string()});
  EXPECT_FALSE(fs::exists(historyFile_));
  EXPECT_EQ(run({"history"}).standardOutput, "");

  std::ofstream(config_ / "tessary-upload" / "config.json") << "{\"history\": 0}";
  ProcessResult kept = run({script.string(), file.string()});
  ASSERT_EQ(kept.exitStatus, 0);
  EXPECT_NE(kept.standardError.find("\"history\" in " + (config_ / "tessary-upload" / "config.json").string() +
                                    " is no true or false; the history is kept"),
            std::string::npos)
      << kept.standardError;
  EXPECT_EQ(linesOf(historyText()).size(), 1u);
}

// Twenty runs at once leave twenty whole lines, each its own upload.
TEST_F(HistoryTest, TwentyRunsAtOnceLeaveTwentyWholeLines) {
  const fs::path script = scratch_.writeFile("answer.js", kAnsweringScript);
  constexpr int kRuns = 20;
  std::vector<std::unique_ptr<ChildProcess>> runs;
  for (int i = 0; i < kRuns; ++i) {
    ChildProcessOptions options;
    options.arguments = {script.string(), scratch_.writeFile("file-" + std::to_string(i), "bytes").string()};
    options.environment = environment();
    options.errors = ErrorStream::discard;
    auto started = ChildProcess::start(TESSARY_UPLOAD_COMMAND, std::move(options));
    ASSERT_TRUE(started.ok()) << started.status().message();
    runs.push_back(std::move(started).value());
  }
  for (auto& each : runs) EXPECT_EQ(each->wait().exitCode, 0);

  const std::string text = historyText();
  ASSERT_TRUE(text.ends_with("\n"));
  std::set<std::string> ids;
  std::set<std::string> names;
  for (const std::string& line : linesOf(text)) {
    ids.insert(member(line, "id"));
    names.insert(member(line, "fileName"));
  }
  EXPECT_EQ(linesOf(text).size(), static_cast<std::size_t>(kRuns)) << text;
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRuns));
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kRuns));
  EXPECT_FALSE(ids.count(""));
  ProcessResult listed = run({"history"});
  EXPECT_EQ(listed.standardError, "");
  EXPECT_EQ(linesOf(listed.standardOutput).size(), static_cast<std::size_t>(kRuns));
}

// A torn last line (a crash in the middle of a write) is skipped and said, and stays in the file
// byte for byte; the next upload starts on a line of its own.
TEST_F(HistoryTest, ATornLineIsSkippedReportedAndKept) {
  const fs::path script = scratch_.writeFile("answer.js", kAnsweringScript);
  uploaded({script.string(), scratch_.writeFile("before", "1").string()});
  const std::string torn = R"({"id":"0a1b2c3d4e5f","time":"2026-12-30T1)";
  std::ofstream(historyFile_, std::ios::app) << torn;
  const std::string before = historyText();

  ProcessResult listed = run({"history"});
  ASSERT_EQ(listed.exitStatus, 0);
  EXPECT_EQ(linesOf(listed.standardOutput).size(), 1u);
  EXPECT_EQ(listed.standardError, "tessary-upload: 1 line of " + historyFile_.string() +
                                      " could not be read and was skipped (left in the file as they are)\n");
  EXPECT_EQ(historyText(), before);

  uploaded({script.string(), scratch_.writeFile("after", "2").string()});
  const std::string after = historyText();
  ASSERT_TRUE(after.starts_with(before + "\n")) << after;
  EXPECT_EQ(member(after.substr(before.size() + 1), "fileName"), "after");
  EXPECT_EQ(linesOf(run({"history"}).standardOutput).size(), 2u);
}

// A history that is a link is neither followed nor replaced by --forget, and one that is a FIFO
// is not waited on: each is refused with a sentence, exit status 1.
TEST_F(HistoryTest, AHistoryThatIsNoRegularFileIsRefused) {
  const fs::path script = scratch_.writeFile("answer.js", kAnsweringScript);
  uploaded({script.string(), scratch_.writeFile("first", "1").string()});
  const std::string id = member(historyText(), "id");
  const fs::path elsewhere = scratch_.path() / "elsewhere.jsonl";
  fs::rename(historyFile_, elsewhere);
  const std::string kept = readFile(elsewhere);
  fs::create_symlink(elsewhere, historyFile_);
  const std::string refusal = "tessary-upload: " + historyFile_.string() + " is a symbolic link, not a regular " +
                              "file, so tessary-upload does not use it: remove it or move it away\n";
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"history", "--forget", id}, std::vector<std::string>{"history"}}) {
    ProcessResult refused = run(command);
    EXPECT_EQ(refused.exitStatus, 1) << command.size();
    EXPECT_EQ(refused.standardError, refusal);
  }
  EXPECT_TRUE(fs::is_symlink(historyFile_));
  EXPECT_EQ(readFile(elsewhere), kept);

  fs::remove(historyFile_);
  ASSERT_EQ(mkfifo(historyFile_.c_str(), 0600), 0);
  ProcessResult refused = run({"history"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.standardError, replaceAll(refusal, "a symbolic link", "a FIFO"));
}

// Secrets never reach the history: not the settings of a destination or of the command line, nor
// an upload whose answer holds one.
TEST_F(HistoryTest, NoSecretIsWritten) {
  const fs::path script = scratch_.writeFile("secret.js", kSecretScript);
  const fs::path file = scratch_.writeFile("f.txt", "x");
  ProcessResult added =
      run({"destination", "add", "checked", script.string(), "--set", "label=lbl", "--secret", "token"}, "tok-k33p\n");
  ASSERT_EQ(added.exitStatus, 0) << added.standardError;
  EXPECT_EQ(uploaded({"--to", "checked", file.string()}), "https://example.invalid/with-token/lbl");
  EXPECT_EQ(uploaded({"--set", "token=tok-cl1x", "--set", "label=plain-7", script.string(), file.string()}),
            "https://example.invalid/with-token/plain-7");
  const fs::path leaking = scratch_.writeFile("leaking.js", kLeakingScript);
  for (const std::vector<std::string>& leak :
       {std::vector<std::string>{"--set", "token=tok-l3ak"},
        std::vector<std::string>{"--set", "token=Abc/Def+Ghi=Jkl", "--set", "encode=yes"}}) {
    std::vector<std::string> arguments = leak;
    arguments.insert(arguments.end(), {leaking.string(), file.string()});
    ProcessResult leaked = run(arguments);
    ASSERT_EQ(leaked.exitStatus, 0) << leaked.standardError;
    EXPECT_NE(leaked.standardError.find("the upload is not written to the history: what the script reported beside "
                                        "it holds the value of a secret setting"),
              std::string::npos)
        << leak[1] << ": " << leaked.standardError;
  }

  const std::string text = historyText();
  EXPECT_EQ(linesOf(text).size(), 2u) << text;
  // Nor the settings' names: settings are never written.
  for (const char* secret : {"tok-k33p", "tok-cl1x", "tok-l3ak", "Abc%2FDef", "\"token\"", "\"label\""}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

// Forgetting drops one entry and its deletion mark and keeps every other line byte for byte.
TEST_F(HistoryTest, ForgetDropsOneEntryAndKeepsTheRest) {
  const fs::path script = scratch_.writeFile("answer.js", kAnsweringScript);
  uploaded({script.string(), scratch_.writeFile("kept-1", "1").string()});
  uploaded({script.string(), scratch_.writeFile("forgotten", "2").string()});
  uploaded({script.string(), scratch_.writeFile("kept-2", "3").string()});
  const std::vector<std::string> lines = linesOf(historyText());
  ASSERT_EQ(lines.size(), 3u);
  const std::string id = member(lines[1], "id");
  appendLine(R"({"id":")" + id + R"(","deleted":"2026-12-30T16:00:00Z"})");

  ProcessResult forgotten = run({"history", "--forget", id});
  ASSERT_EQ(forgotten.exitStatus, 0) << forgotten.standardError;
  EXPECT_EQ(historyText(), lines[0] + "\n" + lines[2] + "\n");
  EXPECT_EQ(permissionsOf(historyFile_), 0600);
  ProcessResult again = run({"history", "--forget", id});
  EXPECT_EQ(again.exitStatus, 2);
  EXPECT_EQ(again.standardError, "tessary-upload: the history holds no upload " + id + "\n");
  EXPECT_EQ(run({"history", "--forget", id, "--json"}).exitStatus, 2);
}

// What delete refuses before any run, and --open: the deletion link handed to xdg-open (a stand-in
// on PATH that notes its arguments), the entry left unmarked.
TEST_F(HistoryTest, DeleteRefusesWhatItCannotDeleteAndOpensDeletionLinks) {
  const fs::path bin = scratch_.path() / "bin";
  fs::create_directories(bin);
  const fs::path opened = scratch_.path() / "opened";
  scratch_.writeFile("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + opened.string() + "\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  path_ = bin.string() + ":/usr/bin:/bin";
  const std::string sxcu = (scratch_.path() / "host.sxcu").string();
  appendLine(
      R"({"id":"00000000000a","time":"2026-12-30T16:00:00Z","sxcu":")" + sxcu +
      R"(","fileName":"a.png","size":1,"url":"https://host.invalid/a.png","deletionURL":"https://host.invalid/delete/a?t=1"})");
  appendLine(R"({"id":"00000000000b","time":"2026-12-30T16:00:01Z","sxcu":")" + sxcu +
             R"(","fileName":"b.png","size":1,"url":"https://host.invalid/b.png"})");
  appendLine(R"({"id":"00000000000c","time":"2026-12-30T16:00:02Z","destination":"gone",)"
             R"("fileName":"c.png","size":1,"url":"https://host.invalid/c.png","deletionURL":"file:///etc/passwd"})");
  appendLine(R"({"id":"00000000000a","deleted":"2026-12-30T16:00:03Z"})");
  // Tampered: a time that would clear the screen.
  appendLine(R"({"id":"00000000000e","time":"2026-12-30T16:00:05Z","sxcu":")" + sxcu +
             R"(","fileName":"e.png","size":1,"url":"https://host.invalid/e.png"})");
  appendLine(R"({"id":"00000000000e","deleted":"\u001b[2J\u001b]2;t\u0007"})");
  appendLine(
      R"({"id":"00000000000d","time":"2026-12-30T16:00:04Z","destination":"gone",)"
      R"("fileName":"d.png","size":1,"url":"https://host.invalid/a.png","deletionURL":"https://host.invalid/delete/d"})");
  const std::string before = historyText();

  struct Refusal {
    std::vector<std::string> arguments;
    std::string sentence;
  };
  for (const Refusal& refusal : std::vector<Refusal>{
           {{"delete", "ffffffffffff"}, "the history holds no upload ffffffffffff (see tessary-upload delete --help)"},
           {{"delete"}, "delete takes one ID or URL"},
           {{"delete", "00000000000a"}, "00000000000a was deleted already, at 2026-12-30T16:00:03Z"},
           {{"delete", "00000000000b"},
            sxcu + " gave no deletion link for 00000000000b, so it cannot be deleted from here"},
           {{"delete", "00000000000b", "--open"},
            sxcu + " gave no deletion link for 00000000000b, so none can be opened"},
           {{"delete", "00000000000c"}, "there is no destination named gone"},
           {{"delete", "00000000000c", "--open"},
            "the deletion link is no http:// or https:// URL, so it is not opened"},
           {{"delete", "00000000000e"}, "00000000000e was deleted already, at \\u001b[2J\\u001b]2;t\\u0007\n"},
       }) {
    ProcessResult refused = run(refusal.arguments);
    EXPECT_EQ(refused.exitStatus, 2) << refusal.sentence;
    EXPECT_NE(refused.standardError.find(refusal.sentence), std::string::npos) << refused.standardError;
    EXPECT_EQ(refused.standardError.find('\x1b'), std::string::npos) << refused.standardError;
  }
  EXPECT_FALSE(fs::exists(opened));

  // By its URL, the newest upload of that URL is the one.
  ProcessResult open = run({"delete", "https://host.invalid/a.png", "--open"});
  ASSERT_EQ(open.exitStatus, 0) << open.standardError;
  EXPECT_EQ(readFile(opened), "https://host.invalid/delete/d\n");
  EXPECT_NE(open.standardError.find("tessary-upload history --forget 00000000000d"), std::string::npos)
      << open.standardError;
  EXPECT_EQ(historyText(), before);

  scratch_.writeFile("bin/xdg-open", "#!/bin/sh\necho 'no browser' >&2\nexit 4\n");
  ProcessResult failed = run({"delete", "00000000000d", "--open"});
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_NE(failed.standardError.find("xdg-open exited with status 4"), std::string::npos) << failed.standardError;
}

// A deletion runs the script that uploaded, with what its upload reported: the entry is marked once
// it answers, left as it was when it fails, and a script that cannot delete is refused.
TEST_F(HistoryTest, DeleteRunsTheUploadsScriptWithWhatItReported) {
  const fs::path script = scratch_.writeFile("deleting.js", kDeletingScript);
  uploaded({"--set", "token=tok-d3l", script.string(), scratch_.writeFile("ok.txt", "1").string()});
  uploaded({"--set", "token=tok-d3l", script.string(), scratch_.writeFile("fail.txt", "2").string()});
  const std::vector<std::string> lines = linesOf(historyText());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(member(lines[0], "deletionURL"), "https://example.invalid/d/ok.txt");
  EXPECT_EQ(member(lines[0], "thumbnailURL"), "https://example.invalid/t/ok.txt");
  EXPECT_NE(lines[0].find(R"("deleteWith":{"name":"ok.txt","version":"7"})"), std::string::npos) << lines[0];
  const std::string ok = member(lines[0], "id"), failing = member(lines[1], "id");

  // The settings of an explicit script were never kept: without them the run is refused.
  ProcessResult unset = run({"delete", ok});
  EXPECT_EQ(unset.exitStatus, 2);
  EXPECT_NE(unset.standardError.find("needs settings that were not given: token"), std::string::npos)
      << unset.standardError;

  ProcessResult failed = run({"delete", failing, "--set", "token=tok-d3l"});
  EXPECT_EQ(failed.exitStatus, 1);
  // The script's reason, with its place.
  EXPECT_NE(failed.standardError.find("the deletion failed (runtimeError): " + script.string() + ":9:"),
            std::string::npos)
      << failed.standardError;
  EXPECT_NE(failed.standardError.find(": Error: the host said no\n"), std::string::npos) << failed.standardError;

  ProcessResult deleted = run({"delete", "https://example.invalid/u/ok.txt", "--set", "token=tok-d3l"});
  ASSERT_EQ(deleted.exitStatus, 0) << deleted.standardError;
  EXPECT_EQ(deleted.standardOutput, "deleted https://example.invalid/u/ok.txt\n");
  EXPECT_NE(
      deleted.standardError.find(
          R"(console: given {"url":"https://example.invalid/u/ok.txt","thumbnailURL":"https://example.invalid/t/ok.txt",)"
          R"("deletionURL":"https://example.invalid/d/ok.txt","deleteWith":{"name":"ok.txt","version":"7"}} with 7)"),
      std::string::npos)
      << deleted.standardError;
  ProcessResult listed = run({"history"});
  const std::vector<std::string> shown = linesOf(listed.standardOutput);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_FALSE(shown[0].ends_with("(deleted)")) << shown[0];
  EXPECT_TRUE(shown[1].ends_with("https://example.invalid/u/ok.txt  (deleted)")) << shown[1];
  EXPECT_NE(
      linesOf(run({"history", "--json", "-n", "1", "--search", "ok.txt"}).standardOutput).at(0).find(R"("deleted":")"),
      std::string::npos);
  EXPECT_EQ(run({"delete", ok, "--set", "token=tok-d3l"}).exitStatus, 2) << "deleted already";
  EXPECT_EQ(historyText().find("tok-d3l"), std::string::npos);

  // A destination whose script defines no deleteUpload is refused with a sentence.
  const fs::path plain = scratch_.writeFile("plain.js", kAnsweringScript);
  ASSERT_EQ(run({"destination", "add", "plain", plain.string()}).exitStatus, 0);
  uploaded({"--to", "plain", scratch_.writeFile("p.txt", "3").string()});
  ProcessResult cannot = run({"delete", "https://example.invalid/u/p.txt"});
  EXPECT_EQ(cannot.exitStatus, 2);
  EXPECT_NE(cannot.standardError.find("cannot delete: it defines no deleteUpload function"), std::string::npos)
      << cannot.standardError;
  EXPECT_FALSE(run({"history", "-n", "1"}).standardOutput.ends_with("(deleted)\n"));
}

}  // namespace
}  // namespace tessary::testing
