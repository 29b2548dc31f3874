// tessary-upload run as a process, with the real worker beside it, and with small stand-in workers
// where a test needs output that no real run gives on demand (progress, a crash).

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_files.h"
#include "support/worker_process.h"
#include "messages/messages.h"

#ifndef TESSARY_UPLOAD_COMMAND
#error "TESSARY_UPLOAD_COMMAND must name the tessary-upload binary"
#endif

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

int countLines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// GoogleTest builds a new fixture for each test, so names such as s.js cannot clash between tests.
// Within one test, writing the same name again replaces what the path refers to, so a loop must
// finish a run before it writes the next case.
class UploadCommandTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& contents) {
    return directory_.writeFile(name, contents).string();
  }

  // A stand-in worker: a shell script that reads its input and prints `lines`, then runs `ending`.
  std::string fakeWorker(const std::string& lines, const std::string& ending = "exit 0") {
    // The input is saved beside the worker as fake-worker.sh.input, since $0 is the script's own
    // path. cat reads to the end of input, so nothing is printed until the command has closed the
    // worker's input. The %s format keeps backslashes and percent signs in `lines` as they are,
    // but the text stands in single quotes, so it must not contain one.
    std::string path = write("fake-worker.sh", "#!/bin/sh\n/bin/cat > \"$0.input\"\n/usr/bin/printf '%s' '" + lines +
                                                   "'\n" + ending + "\n");
    // The worker is started by its path, which needs the execute permission; a plain written file
    // would not run.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  ProcessResult upload(const std::vector<std::string>& arguments) {
    return runProcess(TESSARY_UPLOAD_COMMAND, arguments, "", std::chrono::seconds(60));
  }

  ScratchDirectory directory_;
};

TEST_F(UploadCommandTest, UsageErrorsExitWithTwoAndOneLine) {
  std::string script = write("s.js", "function uploadFile(f) { return 'https://x.test/'; }");
  // Neither p.png nor c.sxcu is created, so the arguments must be rejected before any file is
  // opened; a file that cannot be read gives status 1, not 2. {script} alone and {"--screenshot",
  // "p.png"} are errors only while no default destination is set. "--set==hunter2" gives the value
  // "=hunter2", a setting with an empty name.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {script},
      {script, "a", "b"},
      {"--bogus", script, "a"},
      {script, "a", "--name"},
      {"--screenshot", "p.png", script, "a"},
      {"--screenshot", "p.png"},
      {"--screenshot", "p.png", "--mime", "image/png", script},
      {"--screenshot", "p.png", "--capture-type=area", script},
      {"--set", "hunter2", script, "a"},
      {"--set==hunter2", script, "a"},
      {script, "a", "--set"},
      {"--print-script", script, "a"},
      {"--sxcu", "c.sxcu"},
      {"--sxcu", "c.sxcu", script, "a"},
      {"--sxcu", "c.sxcu", "--print-script", "a"},
  };
  for (const auto& arguments : cases) {
    auto run = upload(arguments);
    SCOPED_TRACE(run.standardError);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(countLines(run.standardError), 1);
    // rfind with position 0 can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(run.standardError.rfind("tessary-upload: ", 0), 0u);
    // hunter2 plays the part of a secret typed in the wrong place: the message may say that the
    // form is wrong, but must not echo the value.
    EXPECT_FALSE(contains(run.standardError, "hunter2"));
  }
}

TEST_F(UploadCommandTest, HelpExplainsEveryOption) {
  auto run = upload({"--help"});
  EXPECT_EQ(run.exitStatus, 0);
  for (const char* option : {"--screenshot PNG", "--name NAME", "--mime TYPE", "--text TEXT", "--capture-type TYPE",
                             "--worker PATH", "--set NAME=VALUE", "--settings FILE", "--json", "--help",
                             "exit status"}) {
    EXPECT_TRUE(contains(run.standardOutput, option)) << option;
  }
}

TEST_F(UploadCommandTest, FileRunGivesTheScriptTheFileDescription) {
  // The description is logged as one JSON array, so a single console line shows every field at
  // once. A text that was not given is logged as null.
  std::string script = write("s.js",
                             "function uploadFile(f) {\n"
                             "  console.log(JSON.stringify([f.path, f.fileName, f.mimeType, f.size, f.captureType,\n"
                             "                             'text' in f ? f.text : null]));\n"
                             "  return 'https://uploads.test/' + f.fileName;\n"
                             "}\n");
  // Five bytes, hence the size 5 in each expected log. The capital extension checks that the MIME
  // type is found regardless of case.
  std::string file = write("Photo.PNG", "12345");
  struct Case {
    std::vector<std::string> options;
    std::string expectedLog;
    std::string expectedUrl;
  };
  // The path stays that of the real file in each case, while --name changes only the reported
  // name. Without --mime the type follows that name and not the path: Photo.PNG sent as
  // notes.unknownext becomes application/octet-stream. The second case also mixes the "--name x"
  // and "--mime=x" forms.
  const std::vector<Case> cases = {
      {{}, "[\"" + file + "\",\"Photo.PNG\",\"image/png\",5,\"file\",null]", "https://uploads.test/Photo.PNG"},
      {{"--name", "x.bin", "--mime=image/jpeg", "--text", "a caption", "--capture-type", "area"},
       "[\"" + file + "\",\"x.bin\",\"image/jpeg\",5,\"area\",\"a caption\"]", "https://uploads.test/x.bin"},
      {{"--name", "notes.unknownext"}, "[\"" + file + "\",\"notes.unknownext\",\"application/octet-stream\",5,\"file\",null]",
       "https://uploads.test/notes.unknownext"},
  };
  for (const auto& test : cases) {
    auto arguments = test.options;
    arguments.push_back(script);
    arguments.push_back(file);
    auto run = upload(arguments);
    SCOPED_TRACE(run.standardError);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.standardOutput, test.expectedUrl + "\n");
    EXPECT_TRUE(contains(run.standardError, "console: " + test.expectedLog + "\n"));
  }
}

TEST_F(UploadCommandTest, RelativeFilePathReachesTheScriptAbsolute) {
  std::string script = write("s.js", "function uploadFile(f) { return 'https://x.test' + f.path; }");
  write("here.txt", "x");
  // The shell changes directory first, so both s.js and ./here.txt are relative to the scratch
  // directory. The script must receive the joined path without the "./".
  auto run = runProcess("/bin/sh", {"-c", "cd '" + directory_.path().string() + "' && exec '" TESSARY_UPLOAD_COMMAND "' s.js ./here.txt"},
                        "");
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "https://x.test" + (directory_.path() / "here.txt").string() + "\n");
}

TEST_F(UploadCommandTest, ScreenshotRunSendsTheImageAsStrictBase64) {
  // Through uploadImage the script sees the text itself; through uploadFile the worker decodes it
  // strictly, so every padding case has to be right.
  std::string imageScript = write("image.js", "function uploadImage(b, n) { return 'https://x.test/' + n + '/' + b; }");
  // These are eight bytes: two whole groups of three and two bytes left over, so the Base64 text
  // is twelve characters and ends in one "=", as in iVBORw0KGgo=.
  std::string png = write("shot.png", "\x89PNG\r\n\x1a\n");
  auto run = upload({"--screenshot", png, imageScript});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "https://x.test/shot.png/iVBORw0KGgo=\n");

  run = upload({"--screenshot", png, "--name", "renamed.png", imageScript});
  EXPECT_EQ(run.standardOutput, "https://x.test/renamed.png/iVBORw0KGgo=\n");

  std::string fileScript = write(
      "file.js", "function uploadFile(f) { return 'https://x.test/' + f.size + '/' + f.mimeType + '/' + f.captureType; }");
  // The sizes cover each padding case: 1 leaves two "=", 2 leaves one, 3 leaves none, and 257 is
  // 85 groups of three plus two bytes. Size 0 must still upload as an empty image and not count as
  // a failure.
  for (std::size_t size : {0, 1, 2, 3, 257}) {
    std::string bytes;
    // Values count down from 255 to 0 and then start again, so the 257-byte image holds every byte
    // value, zero included.
    for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>(255 - i % 256);
    std::string image = write("image.png", bytes);
    run = upload({"--screenshot", image, fileScript});
    EXPECT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_EQ(run.standardOutput, "https://x.test/" + std::to_string(size) + "/image/png/screenshot\n");
  }
}

TEST_F(UploadCommandTest, FailuresNameTheKindAndMessageInPlainWords) {
  struct Case {
    std::string script;
    std::string kind;
    std::string words;
  };
  // The kind depends on when the script fails, not on the JavaScript error class: a TypeError
  // thrown at the top level is a syntaxError, because the script never finished evaluating. A
  // rejection with a bare string is shown without the "Error: " prefix that an Error object
  // brings.
  const std::vector<Case> cases = {
      {"console.log('before'); function uploadFile() { throw new Error('boom'); }", "runtimeError",
       "the upload failed: Error: boom"},
      {"console.log('before'); function uploadFile() { return new Promise((_, reject) => reject('denied')); }",
       "runtimeError", "the upload failed: denied"},
      {"console.log('before'); throw new TypeError('at the top');", "syntaxError",
       "the script failed while it was evaluated: TypeError: at the top"},
      {"console.log('before'); function uploadImage() {}", "missingFileFunction",
       "the script defines no uploadFile function"},
      {"console.log('before'); function uploadFile() { return 5; }", "invalidReturnValue",
       "the script did not answer with a URL"},
  };
  std::string file = write("a.txt", "a");
  for (const auto& test : cases) {
    auto run = upload({write("s.js", test.script), file});
    SCOPED_TRACE(run.standardError);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput, "");
    // The console lines come first, then the error.
    EXPECT_EQ(run.standardError.find("console: before\ntessary-upload: error (" + test.kind + "): " + test.words), 0u);
  }
  // A script that does not parse never reaches a console call, so no log line is expected. Only
  // the word SyntaxError is checked, as the rest of the message is the script engine's own.
  auto run = upload({write("s.js", "("), file});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(contains(run.standardError, "tessary-upload: error (syntaxError): the script failed while it was evaluated: SyntaxError"));
}

TEST_F(UploadCommandTest, JsonPassesTheWorkerLinesThroughUnchanged) {
  const std::string lines =
      "{\"type\":\"progress\",\"fraction\":0.5}\n"
      "{\"type\":\"progress\",\"fraction\":1}\n"
      "{\"type\":\"result\",\"result\":{\"url\":\"https://x.test/a\",\"logs\":[\"one\"]}}\n";
  std::string script = write("s.js", "function uploadFile() {}");
  // The script path is given twice, as the script and as the file to upload, because any readable
  // file will do here.
  auto run = upload({"--json", "--worker", fakeWorker(lines), script, script});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.standardOutput, lines);
  // The log "one" is already in the JSON, so it must not be repeated as a console line.
  EXPECT_EQ(run.standardError, "");

  // The real worker's failure: its result line alone, and exit status 1.
  run = upload({"--json", write("t.js", "function uploadFile() { return 5; }"), script});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.standardOutput, "{\"type\":\"result\",\"result\":{\"errorKind\":\"invalidReturnValue\",\"logs\":[]}}\n");
}

TEST_F(UploadCommandTest, InputWrittenToTheWorkerDescribesTheRun) {
  std::string script = write("s.js", "function uploadFile() {}");
  std::string worker = fakeWorker("{\"type\":\"result\",\"result\":{\"url\":\"u\",\"logs\":[]}}\n");
  // The run must succeed before the saved input is read, hence ASSERT. The answer "u" is no URL,
  // yet the status is 0: the command does not treat that as a failure.
  ASSERT_EQ(upload({"--worker", worker, "--text", "t", script, script}).exitStatus, 0);
  const std::string written = readFile(worker + ".input");
  // 24 is the length in bytes of the script text, since the script is also the uploaded file.
  // Comparing decoded values keeps the test independent of how the JSON is laid out.
  WorkerInput expected{"function uploadFile() {}", "", "", WorkerFileInfo{script, "s.js", "application/octet-stream", 24, "file", "t"}};
  EXPECT_EQ(decodeWorkerInput(written), expected) << written;
}

TEST_F(UploadCommandTest, SettingsComeFromTheFileAndSetWhichWinsOverIt) {
  std::string script = write("s.js", "function uploadFile() { return JSON.stringify(settings); }");
  std::string file = write("settings.json", R"({"a":"from file","b":"from file"})");
  std::string uploaded = write("f.txt", "x");
  // Only the first "=" separates name from value, so c=x=y sets c to "x=y", and d= keeps d with an
  // empty value. The setting b is in both places and the --set value wins.
  auto run = upload({"--settings", file, "--set", "b=from --set", "--set=c=x=y", "--set", "d=", script, uploaded});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, R"({"a":"from file","b":"from --set","c":"x=y","d":""})"
                                "\n");
  EXPECT_EQ(upload({"--set", "a=1", script, uploaded}).standardOutput, R"({"a":"1"})"
                                                                        "\n");
}

TEST_F(UploadCommandTest, ASettingsFileThatIsNotAnObjectOfStringsIsAFailureThatShowsNoValue) {
  std::string script = write("s.js", "function uploadFile() { return 'u'; }");
  std::string uploaded = write("f.txt", "x");
  // The four contents fail in different ways: an object with a number among its values, text that
  // is not JSON, an array, and a valid JSON null. Unlike a malformed --set, these give status 1,
  // since the command line itself was well formed.
  for (const std::string contents : {R"({"password":"hunter2","port":8080})", "hunter2", R"(["hunter2"])", "null"}) {
    auto run = upload({"--settings", write("settings.json", contents), script, uploaded});
    SCOPED_TRACE(run.standardError);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(countLines(run.standardError), 1);
    EXPECT_TRUE(contains(run.standardError, "not a JSON object of strings"));
    EXPECT_FALSE(contains(run.standardError, "hunter2"));
  }
  auto run = upload({"--settings", (directory_.path() / "missing.json").string(), script, uploaded});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(contains(run.standardError, "cannot read the settings"));
}

TEST_F(UploadCommandTest, ProgressIsAPlainLinePerPercentWhenNotATerminal) {
  std::string lines;
  // Percents are cut down, not rounded, and a repeated percent prints nothing: 0.254 and 0.256
  // both give 25%, so five messages make four lines.
  for (const char* fraction : {"0", "0.254", "0.256", "0.5", "1"}) {
    lines += std::string("{\"type\":\"progress\",\"fraction\":") + fraction + "}\n";
  }
  lines += "{\"type\":\"result\",\"result\":{\"url\":\"https://x.test/a\",\"logs\":[]}}\n";
  std::string script = write("s.js", "");
  auto run = upload({"--worker", fakeWorker(lines), script, script});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.standardOutput, "https://x.test/a\n");
  EXPECT_EQ(run.standardError.find('\r'), std::string::npos);
  std::vector<std::string> percents;
  std::istringstream errors(run.standardError);
  for (std::string line; std::getline(errors, line);) {
    // ASSERT stops at the first line of another kind, so standard error may hold progress lines
    // and nothing else.
    ASSERT_EQ(line.rfind("tessary-upload: progress ", 0), 0u) << line;
    // The prefix is 25 characters long, so the percent starts at index 25 and runs to the next
    // space.
    percents.push_back(line.substr(25, line.find(' ', 25) - 25));
  }
  EXPECT_EQ(percents, (std::vector<std::string>{"0%", "25%", "50%", "100%"}));
}

// What the command wrote to its terminal (standard output and standard error both), and its exit
// status.
struct TerminalRun {
  std::string screen;
  // Stays -1 when no process could be started, and is set to -1 when a signal ended the command,
  // so it never equals a real exit status.
  int exitStatus = -1;
};

TerminalRun runOnTerminal(const std::vector<std::string>& arguments) {
  std::vector<char*> argv{const_cast<char*>(TESSARY_UPLOAD_COMMAND)};
  // The pointers refer to the caller's strings, which must outlive the execv call. The array is
  // built before the fork, leaving the child nothing to do but start the command.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int terminal = -1;
  // The child gets the pseudo-terminal as its standard input, output and error, which is what
  // makes the command choose its terminal output.
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return {};
  if (pid == 0) {
    execv(TESSARY_UPLOAD_COMMAND, argv.data());
    // _exit ends the child without running the exit handlers or flushing the buffers it copied
    // from the test process; exit would do both a second time.
    _exit(127);
  }
  TerminalRun run;
  char buffer[4096];
  // Read until the command has ended (the terminal then reports an error), thirty seconds at most.
  pollfd ready{terminal, POLLIN, 0};
  // The 30000 milliseconds limit each wait for more output, and start again after every read.
  while (poll(&ready, 1, 30000) > 0) {
    ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;
    run.screen.append(buffer, static_cast<std::size_t>(got));
  }
  close(terminal);
  // A command that is still running after a timeout is ended here, so that waitpid cannot block.
  // One that has already ended keeps its own status, and its process number stays reserved until
  // waitpid collects it.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST_F(UploadCommandTest, ProgressBarIsDrawnInPlaceOnATerminal) {
  std::string worker = fakeWorker(
      "{\"type\":\"progress\",\"fraction\":0.5}\n{\"type\":\"progress\",\"fraction\":1}\n"
      "{\"type\":\"result\",\"result\":{\"url\":\"https://x.test/a\",\"logs\":[\"hi\"]}}\n");
  std::string script = write("s.js", "");
  const TerminalRun run = runOnTerminal({"--worker", worker, script, script});
  const std::string& screen = run.screen;
  EXPECT_EQ(run.exitStatus, 0);
  // The carriage return goes back to the start of the line and the escape sequence erases to its
  // end, so each bar replaces the one before.
  EXPECT_TRUE(contains(screen, "\r\x1b[K[")) << screen;
  // The percent is padded to three digits, so 50 has two spaces before it and 100 has one, and the
  // bar does not shift.
  EXPECT_TRUE(contains(screen, "]  50%  0:00")) << screen;
  // The command writes a plain line feed; the terminal turns it into "\r\n", so expected line ends
  // on the screen have both.
  EXPECT_TRUE(contains(screen, "] 100%  0:00\r\n")) << screen;
  // The bar's line is ended before the console lines and the URL.
  EXPECT_LT(screen.find("100%"), screen.find("console: hi"));
  EXPECT_LT(screen.find("console: hi"), screen.find("https://x.test/a"));
}

// A script's console lines and error message could otherwise set the terminal's title or rewrite
// its lines; written elsewhere they stay as they are.
TEST_F(UploadCommandTest, ControlCharactersFromTheScriptAreShownVisiblyOnATerminal) {
  const std::string result =
      R"({"type":"result","result":{"errorKind":"runtimeError","errorMessage":"bad\r\u001b[2Kok",)"
      R"("logs":["\u001b]0;owned\u0007title","tab\there \u007f \u009b2J caf\u00e9"]}})"
      "\n";
  std::string script = write("s.js", "");
  const TerminalRun terminal = runOnTerminal({"--worker", fakeWorker(result), script, script});
  EXPECT_EQ(terminal.exitStatus, 1);
  EXPECT_TRUE(contains(terminal.screen, "console: \\x1b]0;owned\\x07title\r\n")) << terminal.screen;
  EXPECT_TRUE(contains(terminal.screen, "console: tab\there \\x7f \\u009b2J caf\xc3\xa9\r\n")) << terminal.screen;
  EXPECT_TRUE(contains(terminal.screen, ": bad\\x0d\\x1b[2Kok\r\n")) << terminal.screen;
  EXPECT_FALSE(contains(terminal.screen, "\x1b]")) << terminal.screen;

  // The same result through a pipe keeps its raw bytes, so the escaping depends on where standard
  // error goes and not on the text.
  const ProcessResult piped = upload({"--worker", fakeWorker(result), script, script});
  EXPECT_TRUE(contains(piped.standardError, "console: \x1b]0;owned\x07title\n")) << piped.standardError;
}

TEST_F(UploadCommandTest, WorkerThatGivesNoResultIsAFailure) {
  std::string script = write("s.js", "");
  struct Case {
    std::string lines;
    std::string ending;
    std::string words;
  };
  // Progress does not count as a result, so a worker killed after reporting 0.5 has still failed;
  // $$ is the shell's own process number. In the last case even exit status 0 does not help,
  // because the line cannot be understood.
  const std::vector<Case> cases = {
      {"", "exit 3", "the worker ended without a result: it exited with status 3"},
      {"{\"type\":\"progress\",\"fraction\":0.5}\n", "kill -9 $$", "it was ended by signal 9"},
      {"not json\n", "exit 0", "the worker wrote a line that is not a worker message: \"not json\""},
  };
  for (const auto& test : cases) {
    auto run = upload({"--worker", fakeWorker(test.lines, test.ending), script, script});
    SCOPED_TRACE(run.standardError);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_TRUE(contains(run.standardError, test.words));
  }
}

TEST_F(UploadCommandTest, UnreadableInputsAreFailuresNamedInOneLine) {
  std::string script = write("s.js", "function uploadFile() { return 'u'; }");
  // Each case spoils one input and keeps the others valid, so the message can only come from that
  // one. The directory exists but cannot be uploaded, which needs its own wording.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{script, (directory_.path() / "missing.png").string()}, "cannot upload " + (directory_.path() / "missing.png").string()},
      {{script, directory_.path().string()}, "it is not a regular file"},
      {{(directory_.path() / "missing.js").string(), script}, "cannot read the script"},
      {{"--screenshot", (directory_.path() / "missing.png").string(), script}, "cannot read the screenshot"},
      {{"--worker", (directory_.path() / "no-worker").string(), script, script}, "cannot start the worker"},
  };
  for (const auto& [arguments, words] : cases) {
    auto run = upload(arguments);
    SCOPED_TRACE(run.standardError);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(countLines(run.standardError), 1);
    EXPECT_TRUE(contains(run.standardError, words));
  }
}

}  // namespace
}  // namespace tessary::testing
