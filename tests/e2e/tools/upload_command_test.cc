// tessary-upload run as a process, with the real worker beside it, and with small stand-in workers
// where a test needs output that no real run gives on demand (progress, a crash).

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <regex>

#include <tessary/client/child_process.h>
#include <tessary/protocol/messages.h>
#include "base/base64.h"
#include "base/version.h"
#include "protocol/json_writer.h"
#include "support/process_probes.h"
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/upload_routes.h"
#include "support/worker_process.h"
#include "tessary_upload_process.h"
#include "upload_command/progress_display.h"

#ifndef TESSARY_UPLOAD_COMMAND
#error "TESSARY_UPLOAD_COMMAND must name the tessary-upload binary"
#endif

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// Counts newline characters, so text after the last newline adds nothing: "a\nb" gives 1. The
// tests that expect 1 therefore demand one finished line.
int countLines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// The fixture shared by the process tests. A test writes its scripts and inputs with write(), puts
// a shell script in the real worker's place with fakeWorker() where needed, runs the command with
// upload(), and then judges the exit status and the two output streams. googletest builds a new
// fixture object for each TEST_F, so fixed names such as s.js cannot meet between tests.
class UploadCommandTest : public ::testing::Test {
 protected:
  // Returns the path as a string, ready to be an argument. Several tests write the same name again
  // inside a loop and count on the new contents replacing the old.
  std::string write(const std::string& name, const std::string& contents) {
    return directory_.writeFile(name, contents).string();
  }

  // A stand-in worker: a shell script that reads its input and prints `lines`, then runs `ending`.
  std::string fakeWorker(const std::string& lines, const std::string& ending = "exit 0") {
    // The input is saved beside the script as fake-worker.sh.input, where tests read it back. cat
    // returns only at the end of its input, so the answer comes after the whole input has been
    // written. `lines` stands between single quotes and is printed with %s: backslashes and
    // percent signs pass through as they are, but a single quote in it would end the shell string.
    // A second call in one test replaces the script of the first.
    std::string path = write(
        "fake-worker.sh", "#!/bin/sh\n/bin/cat > \"$0.input\"\n/usr/bin/printf '%s' '" + lines + "'\n" + ending + "\n");
    // The file is executed directly, through its #! line, so it needs the execute bit.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Takes arguments only. Tests that need standard input or an environment of their own call
  // runProcess, those that keep standard input open use ChildProcess, and those that need a
  // terminal use runOnTerminal.
  ProcessResult upload(const std::vector<std::string>& arguments) { return TessaryUploadProcess{}.run(arguments); }

  ScratchDirectory directory_;
};

// The cases are refused for the shape of their arguments. The files a, p.png and c.sxcu are not
// created here, yet the status is 2 and not the 1 that UnreadableInputsAreFailuresNamedInOneLine
// expects for a file that cannot be read: the arguments are judged first.
TEST_F(UploadCommandTest, UsageErrorsExitWithTwoAndOneLine) {
  std::string script = write("s.js", "function uploadFile(f) { return 'https://x.test/'; }");
  // hunter2 stands for a secret typed in the wrong place: once with no equals sign at all, and
  // once as --set==hunter2, where the inline value is "=hunter2" and the name before its equals
  // sign is empty.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {script},
      {"--clipboard", script, "a"},
      {"--jobs", "x", script, "a", "b"},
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
      {"--sxcu", "c.sxcu", script, "a", "--name", "n"},
      {"--sxcu", "c.sxcu", "--print-script", "a"},
  };
  for (const auto& arguments : cases) {
    auto run = upload(arguments);
    SCOPED_TRACE(run.standardError);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(countLines(run.standardError), 1);
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test
    // that does not search the rest of the text.
    EXPECT_EQ(run.standardError.rfind("tessary-upload: ", 0), 0u);
    // The value given to --set may be a password, so the refusal must not echo the argument it
    // complains about.
    EXPECT_FALSE(contains(run.standardError, "hunter2"));
  }
}

// What is missing or misplaced is said in the words of a run: a screenshot run without its script,
// an image given where the script goes (known by its first bytes, or by its name when the count of
// arguments is wrong anyway).
TEST_F(UploadCommandTest, UsageErrorsSayWhatIsMissingOrMisplaced) {
  const std::string script = write("s.js", "function uploadFile() { return 'https://x.test/'; }");
  // The length 16 is passed because the literal holds NUL bytes: 8 bytes of signature, 4 of chunk
  // length, 4 of "IHDR". Without it the string would end at the first NUL, after the signature.
  const std::string png = write("shot.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  // The same bytes under a name without an extension, so that only the contents can show it to be
  // an image.
  const std::string unnamedPng = write("capture", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  // Eight bytes, three of them NUL at the end. The expected sentence names no format, only that a
  // NUL byte was found.
  const std::string archive = write("bundle", std::string("PK\x03\x04\x14\0\0\0", 8));
  const std::string scriptNamedAsText = write("script.txt", "function uploadFile() { return 'https://x.test/t'; }");
  // This file is not created, so there are no first bytes to look at and image/jpeg can only come
  // from the .jpg ending.
  const std::string missingImage = (directory_.path() / "later.jpg").string();
  // An empty sentence means that standard error must be empty, which the one accepted case uses.
  struct Case {
    std::vector<std::string> arguments;
    int exitStatus;
    std::string sentence;  // the whole of standard error after "tessary-upload: "
  };
  const std::string help = " (see tessary-upload --help)\n";
  // The first nine cases have the wrong number of arguments or clashing options; the next three
  // have the right number, with a file in the script's place that its contents give away. The last
  // is a script named .txt, which has to run: by its name it could be taken for a file to upload,
  // and with the right count the name must not matter.
  const std::vector<Case> cases = {
      {{"--screenshot", png}, 2, "the upload script is missing: a screenshot run is --screenshot PNG SCRIPT.js" + help},
      {{"--screenshot", png, script, png},
       2,
       "a screenshot run takes no FILE: --screenshot PNG names the image, SCRIPT.js comes alone" + help},
      {{png},
       2,
       "the upload script is missing: " + png + " is a PNG image, not a script; the order is SCRIPT.js FILE" + help},
      {{unnamedPng},
       2,
       "the upload script is missing: " + unnamedPng + " is a PNG image, not a script; the order is SCRIPT.js FILE" +
           help},
      {{missingImage},
       2,
       "the upload script is missing: " + missingImage +
           " is a file to upload (image/jpeg by its name), not a script; "
           "the order is SCRIPT.js FILE" +
           help},
      {{script}, 2, "the file to upload is missing: the order is SCRIPT.js FILE" + help},
      {{}, 2, "the upload script and the file to upload are missing: the order is SCRIPT.js FILE" + help},
      {{"--clipboard", script, png}, 2, "--clipboard names what to upload: give no FILE" + help},
      {{"--sxcu", "c.sxcu"},
       2,
       "what to upload is missing: give FILE, --screenshot PNG or --text TEXT after --sxcu CONFIG" + help},
      // The order swapped: the count is right, the script's first bytes say it is none.
      {{png, script}, 2, png + " is a PNG image, not an upload script: the order is SCRIPT.js FILE" + help},
      {{"--screenshot", script, png},
       2,
       png + " is a PNG image, not an upload script: the order is --screenshot PNG SCRIPT.js" + help},
      {{archive, script},
       2,
       archive + " is binary data (it holds a NUL byte), not an upload script: the order is SCRIPT.js FILE" + help},
      // A name alone never refuses a script that runs.
      {{scriptNamedAsText, png}, 0, ""},
  };
  for (const auto& test : cases) {
    const ProcessResult run = upload(test.arguments);
    SCOPED_TRACE(test.sentence);
    EXPECT_EQ(run.exitStatus, test.exitStatus);
    // The whole of standard error is compared, not a part of it, so an extra line or a changed
    // word fails the case.
    EXPECT_EQ(run.standardError, test.sentence.empty() ? "" : "tessary-upload: " + test.sentence);
  }
}

TEST_F(UploadCommandTest, HelpExplainsEveryOption) {
  auto run = upload({"--help"});
  EXPECT_EQ(run.exitStatus, 0);
  // These are substrings, not whole lines, so the layout of the help can change freely. "3 when"
  // belongs to the exit statuses; 3 is what a failed --copy gives in
  // ACopyThatFailsOrHangsPrintsTheUrlSaysWhyAndExitsWithThree.
  for (const char* option : {"--screenshot PNG", "--name NAME", "--mime TYPE", "--text TEXT", "--capture-type TYPE",
                             "--worker PATH", "--set NAME=VALUE", "--settings FILE", "--json", "--help", "--copy",
                             "--notify", "exit status", "3 when", "SIGINT"}) {
    EXPECT_TRUE(contains(run.standardOutput, option)) << option;
  }
  EXPECT_TRUE(contains(run.standardOutput, "tessary-upload describe SCRIPT.js|CONFIG.sxcu"));
}

TEST_F(UploadCommandTest, FileRunGivesTheScriptTheFileDescription) {
  // The script reports what it was given through console.log, because its return value is needed
  // for the URL. A null in the last place of the logged list means that the description has no
  // text property.
  std::string script =
      write("s.js", "function uploadFile(f) {\n"
                    "  console.log(JSON.stringify([f.path, f.fileName, f.mimeType, f.size, f.captureType,\n"
                    "                             'text' in f ? f.text : null]));\n"
                    "  return 'https://uploads.test/' + f.fileName;\n"
                    "}\n");
  // Five bytes that are no PNG, under a name in capitals. The size must be 5, and image/png must
  // come from the name with its case ignored.
  std::string file = write("Photo.PNG", "12345");
  struct Case {
    std::vector<std::string> options;
    std::string expectedLog;
    std::string expectedUrl;
  };
  // The second case mixes --mime=TYPE with options whose value is a separate argument, and shows
  // --mime winning over the name x.bin. In the third the type follows --name and not the file's
  // own name: Photo.PNG would give image/png, but notes.unknownext gives application/octet-stream.
  const std::vector<Case> cases = {
      {{}, "[\"" + file + "\",\"Photo.PNG\",\"image/png\",5,\"file\",null]", "https://uploads.test/Photo.PNG"},
      {{"--name", "x.bin", "--mime=image/jpeg", "--text", "a caption", "--capture-type", "area"},
       "[\"" + file + "\",\"x.bin\",\"image/jpeg\",5,\"area\",\"a caption\"]",
       "https://uploads.test/x.bin"},
      {{"--name", "notes.unknownext"},
       "[\"" + file + "\",\"notes.unknownext\",\"application/octet-stream\",5,\"file\",null]",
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
  // The shell changes directory first, so that s.js and ./here.txt are relative to the scratch
  // directory. exec puts the command in the shell's place, so the exit status is the command's
  // own. TESSARY_UPLOAD_COMMAND has to be a string literal here, since it is joined to its
  // neighbours while compiling.
  auto run = runProcess(
      "/bin/sh", {"-c", "cd '" + directory_.path().string() + "' && exec '" TESSARY_UPLOAD_COMMAND "' s.js ./here.txt"},
      "");
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  // The leading "./" has to be gone as well: the expected path is the directory followed directly
  // by here.txt.
  EXPECT_EQ(run.standardOutput, "https://x.test" + (directory_.path() / "here.txt").string() + "\n");
}

// link/../target.txt with link a symlink to a directory is target.txt beside the link's target,
// not the one beside the link: the bytes that arrive say which file was sent.
TEST_F(UploadCommandTest, APathThroughASymlinkedDirectorySendsTheFileTheKernelOpens) {
  UploadRoutes routes;
  TestServer server(routes.adder());
  // The link points to real/sub. The kernel follows it first and then takes "..", which gives
  // real, so the file is real/target.txt. Shortening link/.. as text would give the scratch
  // directory and the other target.txt.
  fs::create_directories(directory_.path() / "real" / "sub");
  write("real/target.txt", "beside the link's target");
  write("target.txt", "beside the link");
  fs::create_directory_symlink(directory_.path() / "real" / "sub", directory_.path() / "link");
  const std::string script = write("s.js", uploadFileScript(server.url("/upload")));

  // The / operator of fs::path joins without simplifying, so the ".." reaches the command
  // unchanged.
  const ProcessResult run = upload({script, (directory_.path() / "link" / ".." / "target.txt").string()});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  // Both files are called target.txt, so this URL cannot tell them apart; the contents checked
  // below can.
  EXPECT_EQ(run.standardOutput, "https://files.example.test/target.txt\n");
  const auto received = routes.uploads();
  // ASSERT, not EXPECT, because the next lines index into the list and must not run when it is
  // empty.
  ASSERT_EQ(received.size(), 1u);
  ASSERT_EQ(received[0].parts.size(), 1u);
  EXPECT_EQ(received[0].parts[0].content, "beside the link's target");
}

TEST_F(UploadCommandTest, ScreenshotRunSendsTheImageAsStrictBase64) {
  // Through uploadImage the script sees the text itself; through uploadFile the worker decodes it
  // strictly, so every padding case has to be right.
  std::string imageScript = write("image.js", "function uploadImage(b, n) { return 'https://x.test/' + n + '/' + b; }");
  // Eight bytes are two groups of three and two bytes over, so the text is 12 characters long and
  // ends in one "=".
  std::string png = write("shot.png", "\x89PNG\r\n\x1a\n");
  auto run = upload({"--screenshot", png, imageScript});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "https://x.test/shot.png/iVBORw0KGgo=\n");

  run = upload({"--screenshot", png, "--name", "renamed.png", imageScript});
  EXPECT_EQ(run.standardOutput, "https://x.test/renamed.png/iVBORw0KGgo=\n");

  std::string fileScript =
      write("file.js",
            "function uploadFile(f) { return 'https://x.test/' + f.size + '/' + f.mimeType + '/' + f.captureType; }");
  // The signature and then every remainder modulo 3 of bytes after it.
  for (std::size_t size : {8, 9, 10, 11, 265}) {
    std::string bytes = "\x89PNG\r\n\x1a\n";
    // The values run downwards from 247 and wrap from 0 to 255. At size 265 there are 257 bytes
    // after the signature, so all 256 byte values occur, bytes over 127 and NUL among them.
    for (std::size_t i = 8; i < size; ++i) bytes += static_cast<char>(255 - i % 256);
    std::string image = write("image.png", bytes);
    run = upload({"--screenshot", image, fileScript});
    EXPECT_EQ(run.exitStatus, 0) << run.standardError;
    // The size comes from the script's side, after the worker has decoded the text, so a wrong
    // padding would show as a wrong length or as a failed run.
    EXPECT_EQ(run.standardOutput, "https://x.test/" + std::to_string(size) + "/image/png/screenshot\n");
  }
}

// A capture tool writes the image while tessary-upload waits on its standard input: the worker is
// started before the first byte, so that it makes its engine ready meanwhile, and gets the image
// once it has all come.
TEST_F(UploadCommandTest, AScreenshotOnStandardInputFindsItsWorkerStartedBeforeItsFirstByte) {
  // The marker file is created before cat starts to read, so its presence proves that the worker
  // runs even while no input has come. The saved input is checked at the end.
  const std::string worker = write("early-worker.sh", "#!/bin/sh\n: > \"$0.started\"\n/bin/cat > \"$0.input\"\n"
                                                      "/usr/bin/printf '%s\\n' '{\"type\":\"result\",\"result\":"
                                                      "{\"url\":\"https://x.test/early\",\"logs\":[]}}'\n");
  fs::permissions(worker, fs::perms::owner_all);
  const std::string script = write("image.js", "function uploadImage() { return 'unused'; }");
  ChildProcessOptions options;
  options.arguments = {"--no-history", "--worker", worker, "--screenshot", "-", script};
  // With its input held open the command sees neither bytes nor an end, and stays in the state
  // this test is about.
  options.holdInputOpen = true;
  options.errors = ErrorStream::capture;
  auto started = ChildProcess::start(TESSARY_UPLOAD_COMMAND, std::move(options));
  ASSERT_TRUE(started.ok()) << started.status().message();
  std::unique_ptr<ChildProcess> command = std::move(started).value();
  // The start of two processes takes an unknown time, so the marker is polled for instead of being
  // looked up once.
  EXPECT_TRUE(eventually([&] { return fs::exists(worker + ".started"); }));
  // The shell creates the .input file when it opens the redirection, which may already have
  // happened by now. An empty file is therefore allowed; only contents would mean that the worker
  // was sent something too early.
  EXPECT_FALSE(fs::exists(worker + ".input") && !readFile(worker + ".input").empty());
  const std::string png = "\x89PNG\r\n\x1a\nimage";
  command->supplyInput(png);
  const ProcessEnd& end = command->wait();
  EXPECT_EQ(end.shellStatus(), 0) << command->errors();
  EXPECT_EQ(command->output(), "https://x.test/early\n");
  // The entire image has to be in the worker's input, encoded as one piece, although the worker
  // was started before any of it existed.
  EXPECT_TRUE(contains(readFile(worker + ".input"), "\"imageBase64\":\"" + encodeBase64(png) + "\""));
}

// Script errors name their place in the script (SCRIPT.js:LINE:COLUMN), an invalid answer what it
// was; the console lines come first.
TEST_F(UploadCommandTest, FailuresNameTheKindAndMessageInPlainWords) {
  // `kind` is the word in parentheses after "error", and `words` is a part of the sentence that
  // follows. Where `words` ends in a newline, nothing may come after it on the line.
  struct Case {
    std::string script;
    std::string kind;
    std::string words;  // "SCRIPT" stands for the script's path
  };
  // The columns count from 1 and point at the parenthesis after the constructor's name. In "
  // throw new Error('boom')" the word Error fills columns 13 to 17, so the place is 2:18; in the
  // script that throws at the top, TypeError ends at column 42 and the place is 1:43. A promise
  // rejected with a plain string has no place to name, and its text stands alone.
  const std::vector<Case> cases = {
      {"console.log('before'); function uploadFile() {\n  throw new Error('boom'); }", "runtimeError",
       "the upload failed: SCRIPT:2:18: Error: boom"},
      {"console.log('before'); function uploadFile() { return new Promise((_, reject) => reject('denied')); }",
       "runtimeError", "the upload failed: denied"},
      {"console.log('before'); throw new TypeError('at the top');", "syntaxError",
       "the script failed while it was evaluated: SCRIPT:1:43: TypeError: at the top"},
      {"console.log('before'); function uploadImage() {}", "missingFileFunction",
       "the script defines no uploadFile function"},
      {"console.log('before'); function uploadFile() { return 5; }", "invalidReturnValue",
       "the script did not answer with a URL: its entry function must return a non-blank string, or a promise "
       "fulfilled with one; it answered number 5\n"},
      {"console.log('before'); function uploadFile() { return {lnik: 'https://x.test/'}; }", "invalidReturnValue",
       "one; it answered object {\"lnik\":\"https://x.test/\"}\n"},
  };
  std::string file = write("a.txt", "a");
  for (const auto& test : cases) {
    const std::string script = write("s.js", test.script);
    std::string words = test.words;
    // Only the first SCRIPT is replaced, 6 being the length of that word. The path is not known
    // before write() has returned it, which is why the table holds a placeholder.
    if (const std::size_t at = words.find("SCRIPT"); at != std::string::npos) words.replace(at, 6, script);
    auto run = upload({script, file});
    SCOPED_TRACE(run.standardError);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput, "");
    const std::string start = "console: before\ntessary-upload: error (" + test.kind + "): ";
    // Finding the text at position 0 proves two things together: the console line was printed, and
    // it came before the error line.
    EXPECT_EQ(run.standardError.find(start), 0u);
    EXPECT_TRUE(contains(run.standardError, words));
  }
  // A script that does not parse cannot log anything, so it is checked apart from the table. Only
  // the line, 2, is fixed; the column is left to the engine.
  const std::string broken = write("s.js", "var a = 1;\nvar b = (;\n");
  auto run = upload({broken, file});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(contains(run.standardError, "tessary-upload: error (syntaxError): the script failed while it was "
                                          "evaluated: " +
                                              broken + ":2:"))
      << run.standardError;
}

TEST_F(UploadCommandTest, JsonPassesTheWorkerLinesThroughUnchanged) {
  // The result carries a log line "one". In a run without --json it would appear on standard error
  // as a console line; here standard error has to stay empty, since the reader of the JSON finds
  // it there already.
  const std::string lines = "{\"type\":\"progress\",\"fraction\":0.5}\n"
                            "{\"type\":\"progress\",\"fraction\":1}\n"
                            "{\"type\":\"result\",\"result\":{\"url\":\"https://x.test/a\",\"logs\":[\"one\"]}}\n";
  std::string script = write("s.js", "function uploadFile() {}");
  auto run = upload({"--json", "--worker", fakeWorker(lines), script, script});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.standardOutput, lines);
  EXPECT_EQ(run.standardError, "");

  // The real worker's failure: its trace line and result line, and exit status 1.
  run = upload({"--json", write("t.js", "function uploadFile() { return 5; }"), script});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.standardOutput,
            "{\"type\":\"trace\",\"event\":\"returned\",\"valueType\":\"number\",\"preview\":\"5\"}\n"
            "{\"type\":\"result\",\"result\":{\"errorKind\":\"invalidReturnValue\",\"logs\":[]}}\n");
}

TEST_F(UploadCommandTest, InputWrittenToTheWorkerDescribesTheRun) {
  std::string script = write("s.js", "function uploadFile() {}");
  std::string worker = fakeWorker("{\"type\":\"result\",\"result\":{\"url\":\"u\",\"logs\":[]}}\n");
  ASSERT_EQ(upload({"--worker", worker, "--text", "t", script, script}).exitStatus, 0);
  const std::string written = readFile(worker + ".input");
  // 24 is the length of "function uploadFile() {}", because the script is uploaded as its own
  // file. The type is application/octet-stream, as for a name whose ending is not known, and the
  // capture type is "file" when no option sets it.
  WorkerInput expected{"function uploadFile() {}", "", "",
                       WorkerFileInfo{script, "s.js", "application/octet-stream", 24, "file", "t"}};
  expected.trace = true;  // always: the command shows console lines live and places errors
  EXPECT_EQ(decodeWorkerInput(written), expected) << written;
}

// A text run's file reaches the service as text.txt, or as --name says, never under the temporary
// file's own name; that file is gone afterwards.
TEST_F(UploadCommandTest, ATextRunReachesTheServiceAsTextTxtOrTheNameGiven) {
  UploadRoutes routes;
  TestServer server(routes.adder());
  const std::string config = write("paste.sxcu", R"({"Version": "15.0.0", "RequestURL": ")" + server.url("/upload") +
                                                     R"(", "Body": "MultipartFormData", "FileFormName": "file"})");
  // A directory of the test's own is handed over as TMPDIR, so that anything left behind can be
  // seen; in the shared one, files of other programs would be in the way.
  ScratchDirectory temporary;
  // The second pass gives a name with another ending, which has to replace text.txt both in the
  // upload and in the answered URL.
  for (const auto& [options, name] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "text.txt"}, {{"--name", "notes.md"}, "notes.md"}}) {
    std::vector<std::string> arguments = {"--sxcu", config, "--text", "pasted words"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const ProcessResult run = runProcess(TESSARY_UPLOAD_COMMAND, arguments, "", std::chrono::seconds(60),
                                         {"TMPDIR=" + temporary.path().string()});
    EXPECT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_EQ(run.standardOutput, "https://files.example.test/" + name + "\n");
    // The routes keep the uploads of both passes, so the last one is the one that belongs to this
    // run.
    const auto received = routes.uploads();
    ASSERT_FALSE(received.empty());
    ASSERT_EQ(received.back().parts.size(), 1u);
    EXPECT_EQ(received.back().parts[0].fileName, name);
    EXPECT_EQ(received.back().parts[0].content, "pasted words");
    EXPECT_TRUE(fs::is_empty(temporary.path()));
  }
}

// SIGINT, SIGTERM and SIGHUP while the server holds the request: the worker is ended, not left
// behind, the text's temporary file is removed, and the command ends by the signal.
TEST_F(UploadCommandTest, ASignalDuringTheUploadEndsTheWorkerAndRemovesTheTextFile) {
  // Counts the requests that have reached the server. It is atomic because the server's thread
  // raises it while the signalling thread reads it.
  std::atomic<int> held = 0;
  TestServer server([&held](httplib::Server& http, TestServer& self) {
    http.Post("/hold", [&held, &self](const httplib::Request&, httplib::Response& response) {
      ++held;
      // Five minutes is far beyond the 60 seconds given to the run, so no answer can end the
      // upload before the signal does.
      self.pause(std::chrono::minutes(5));
      response.set_content("https://x.test/too-late", "text/plain");
    });
  });
  const std::string config = write("hold.sxcu", R"({"Version": "15.0.0", "RequestURL": ")" + server.url("/hold") +
                                                    R"(", "Body": "MultipartFormData", "FileFormName": "file"})");
  ScratchDirectory temporary;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    // The counter keeps growing over the three signals. Comparing with its value from before this
    // pass keeps an earlier request from being taken for the present one.
    const int heldBefore = held;
    // Set by the callback that runProcess is given and read by the signalling thread; 0 means that
    // the process has not been started yet.
    std::atomic<int> command = 0;
    // This and workerEnded are plain integers although another thread writes them: they are read
    // here only after signaller.join(), which makes the writes visible.
    int worker = -1;
    int workerEnded = -1;  // a pidfd: readable once the worker has ended
    // runProcess returns only when the command has ended, so the signal has to come from a second
    // thread. If the request does not arrive within 30 seconds the thread gives up, workerEnded
    // stays -1, and the assertion after the run reports it.
    std::thread signaller([&] {
      if (!eventually([&] { return command != 0 && held > heldBefore; }, std::chrono::seconds(30))) return;
      // Linux lists in this file the children started by one thread. A process's first thread has
      // the process's own number, which is why the number appears twice in the path; the first
      // child listed is taken for the worker.
      std::istringstream children(
          readFile("/proc/" + std::to_string(command) + "/task/" + std::to_string(command) + "/children"));
      children >> worker;
      // It has to be opened while the worker is alive, before the signal is sent. A process number
      // may be given to another process after the worker has gone, but the descriptor keeps
      // meaning this one.
      workerEnded = static_cast<int>(syscall(SYS_pidfd_open, worker, 0));
      // The text's file exists while the upload is under way.
      EXPECT_FALSE(fs::is_empty(temporary.path()));
      kill(command, signal);
    });
    const ProcessResult run =
        runProcess(TESSARY_UPLOAD_COMMAND, {"--sxcu", config, "--text", "private words"}, "", std::chrono::seconds(60),
                   {"TMPDIR=" + temporary.path().string()}, [&command](int id) { command = id; });
    signaller.join();
    EXPECT_FALSE(run.timedOut);
    // The command must die of the signal itself rather than exit with a number of its own, so that
    // a calling shell can tell an interruption from a failure.
    EXPECT_EQ(run.signal, signal) << "exited with " << run.exitStatus;
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_TRUE(contains(run.standardError, "the upload was cancelled\n")) << run.standardError;
    // Must stop the test here: poll ignores a negative descriptor and would report that nothing is
    // ready, which would look like a worker still running.
    ASSERT_GE(workerEnded, 0) << "no worker was found";
    pollfd ended{workerEnded, POLLIN, 0};
    // The timeout 0 allows no waiting: the worker has to be gone already when the command has
    // ended.
    EXPECT_EQ(::poll(&ended, 1, 0), 1) << "the worker " << worker << " is still running";
    close(workerEnded);
    EXPECT_TRUE(fs::is_empty(temporary.path()));
  }
}

TEST_F(UploadCommandTest, SettingsComeFromTheFileAndSetWhichWinsOverIt) {
  std::string script = write("s.js", "function uploadFile() { return JSON.stringify(settings); }");
  std::string file = write("settings.json", R"({"a":"from file","b":"from file"})");
  std::string uploaded = write("f.txt", "x");
  // The value starts after the first equals sign, so c=x=y sets c to "x=y", and d= sets d to an
  // empty string. b is in the file too and takes the value given with --set.
  auto run = upload({"--settings", file, "--set", "b=from --set", "--set=c=x=y", "--set", "d=", script, uploaded});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, R"({"a":"from file","b":"from --set","c":"x=y","d":""})"
                                "\n");
  // Without --settings the object holds only what --set gave, with nothing left over from the run
  // before.
  EXPECT_EQ(upload({"--set", "a=1", script, uploaded}).standardOutput, R"({"a":"1"})"
                                                                       "\n");
}

// A setting the script could never read (settings.__proto__ is the object's prototype) is refused
// wherever it is named, before any worker starts; names of Object.prototype's own are ordinary.
TEST_F(UploadCommandTest, ASettingNamedProtoIsRefusedWhereverItIsNamed) {
  const std::string script = write("s.js", "function uploadFile() { return JSON.stringify(settings); }");
  const std::string declaring = write("d.js", "// @setting __proto__ - x\nfunction uploadFile() { return 'u'; }");
  const std::string uploaded = write("f.txt", "x");
  // One reason is shared by four places: the option, the settings file, describe, and a run of a
  // script that declares such a setting. What comes before it names the place.
  const std::string why =
      "a script cannot read a setting named __proto__ (settings.__proto__ is the object's prototype)";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--set", "__proto__=hunter2", script, uploaded}, "--set: " + why},
      {{"--settings", write("p.json", R"({"a":"b","__proto__":"hunter2"})"), script, uploaded},
       "the settings " + directory_.path().string() + "/p.json are refused: " + why},
      {{"describe", declaring},
       "the settings declaration of " + declaring + " is malformed: line 1: @setting __proto__: " + why},
      {{declaring, uploaded},
       "the settings declaration of " + declaring + " is malformed: line 1: @setting __proto__: " + why},
  };
  // The pair is taken by value, since the loop changes the arguments.
  for (auto [arguments, sentence] : cases) {
    // With a worker that cannot be started, a check made too late would end in "cannot start the
    // worker" and status 1 instead of the sentence expected here.
    arguments.insert(arguments.begin(), {"--worker", "/nonexistent"});
    // After the insertion the case's own first argument stands at index 2. describe has to be the
    // first word on the command line, so the two added arguments are taken out again for it.
    if (arguments[2] == "describe") arguments.erase(arguments.begin(), arguments.begin() + 2);
    SCOPED_TRACE(sentence);
    auto run = upload(arguments);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.standardOutput, "");
    // The hint about --help may follow or not, depending on where the name was found; the rest of
    // the line is fixed.
    EXPECT_TRUE(run.standardError == "tessary-upload: " + sentence + "\n" ||
                run.standardError == "tessary-upload: " + sentence + " (see tessary-upload --help)\n")
        << run.standardError;
  }
  // These names exist on Object.prototype, so plain lookup would find them without any setting.
  // JSON.stringify writes only an object's own properties, so the output proves that the given
  // values were really stored.
  auto run = upload({"--set", "constructor=c", "--set", "hasOwnProperty=h", "--set", "toString=t", script, uploaded});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, R"({"constructor":"c","hasOwnProperty":"h","toString":"t"})"
                                "\n");
}

// describe prints a script's declaration, or a .sxcu file's Name, as one JSON document.
TEST_F(UploadCommandTest, DescribePrintsTheDeclarationAsJson) {
  // The first setting separates its description with a dash written as the UTF-8 bytes E2 80 94,
  // the second with a hyphen; both are accepted. The destination contains quotes, which have to be
  // escaped in the JSON.
  const std::string declared = write("d.js", "// Uploads to Q.\n"
                                             "// @destination Q \"files\"\n"
                                             "// @setting token required secret \xE2\x80\x94 the API token\n"
                                             "// @setting mode default=fast - how to upload\n"
                                             "function uploadFile() { return 'u'; }\n");
  // A setting without a default has null, which stays distinct from an empty string. "--" ends the
  // options, an ending in capitals still counts as .sxcu, and a script without declarations gives
  // a document of the same shape with an empty list.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"describe", declared},
       R"({"destination":"Q \"files\"","settings":[{"name":"token","required":true,"secret":true,)"
       R"("description":"the API token","default":null},{"name":"mode","required":false,"secret":false,)"
       R"("description":"how to upload","default":"fast"}]})"},
      {{"describe", "--", write("plain.js", "function uploadFile() { return 'u'; }")},
       R"({"destination":null,"settings":[]})"},
      {{"describe", write("named.SXCU", R"({"Name": "My host", "RequestURL": "https://x.test/"})")},
       R"({"destination":"My host","settings":[]})"},
      {{"describe", write("anonymous.sxcu", R"({"RequestURL": "https://x.test/"})")},
       R"({"destination":null,"settings":[]})"},
  };
  for (const auto& [arguments, document] : cases) {
    SCOPED_TRACE(arguments.back());
    auto run = upload(arguments);
    EXPECT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_EQ(run.standardOutput, document + "\n");
    EXPECT_EQ(run.standardError, "");
  }
  // The shipped S3 script keeps its secret key secret.
  auto s3 = upload({"describe", TESSARY_SHIPPED_SCRIPTS_DIR "/s3.js"});
  EXPECT_EQ(s3.exitStatus, 0) << s3.standardError;
  EXPECT_TRUE(contains(s3.standardOutput, R"({"name":"secretAccessKey","required":true,"secret":true,)"))
      << s3.standardOutput;
}

TEST_F(UploadCommandTest, DescribeRefusesInOneLine) {
  const std::string malformed = write("bad.js", "//\n// @setting token secret secret - key\n");
  // A file that cannot be opened gives 1, while contents or arguments that are wrong give 2. In
  // the last case the file is malformed as well, but the unknown option is what gets reported.
  const std::vector<std::tuple<std::vector<std::string>, int, std::string>> cases = {
      {{"describe", malformed},
       2,
       "tessary-upload: the settings declaration of " + malformed +
           " is malformed: line 2: @setting token says secret twice\n"},
      {{"describe", write("bad.sxcu", R"({"Name": "x"})")},
       2,
       "tessary-upload: cannot read " + directory_.path().string() + "/bad.sxcu: it has no RequestURL\n"},
      {{"describe", directory_.path().string() + "/absent.js"},
       1,
       "tessary-upload: cannot read " + directory_.path().string() + "/absent.js: No such file or directory\n"},
      {{"describe"}, 2, "tessary-upload: describe takes one SCRIPT.js or CONFIG.sxcu (see tessary-upload --help)\n"},
      {{"describe", "--json", malformed},
       2,
       "tessary-upload: unknown option --json for describe (see tessary-upload --help)\n"},
  };
  for (const auto& [arguments, status, line] : cases) {
    SCOPED_TRACE(arguments.back());
    auto run = upload(arguments);
    EXPECT_EQ(run.exitStatus, status);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(run.standardError, line);
  }
  // A run of that script is refused the same way, before the worker starts.
  auto run = upload({"--worker", "/nonexistent", malformed, write("f.txt", "x")});
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.standardError, "tessary-upload: the settings declaration of " + malformed +
                                   " is malformed: line 2: @setting token says secret twice\n");
}

// The required settings a script declares are checked before the worker starts: absent or empty
// ones are named in one line; a declared default reaches the script when the setting is absent.
TEST_F(UploadCommandTest, RequiredSettingsAreCheckedBeforeTheWorkerStarts) {
  // The names are declared in the order user, key, mode. The refusal keeps that order, while the
  // object the script sees comes out in alphabetical order: key, mode, user.
  const std::string script = write("r.js", "// @setting user required - the user\n"
                                           "// @setting key required secret - the key\n"
                                           "// @setting mode default=fast - the mode\n"
                                           "function uploadFile() { return JSON.stringify(settings); }\n");
  const std::string uploaded = write("f.txt", "x");
  // Here user is absent and key is given but empty. Both have to be named in the same line, so
  // that the caller need not run again to learn of the second.
  auto refused = upload({"--worker", "/nonexistent", "--set", "key=", script, uploaded});
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_EQ(refused.standardError, "tessary-upload: " + script +
                                       " needs settings that were not given: user, key (give them with --set "
                                       "NAME=VALUE or --settings FILE)\n");
  // mode is not given, and since it is not required the run goes on with its default, "fast".
  auto run = upload({"--set", "user=u", "--set", "key=k", script, uploaded});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, R"({"key":"k","mode":"fast","user":"u"})"
                                "\n");
}

// A settings file that is not an object of strings is a usage error whose sentence says where the
// JSON breaks or which name has the wrong kind of value, and never shows a value.
TEST_F(UploadCommandTest, ASettingsFileThatIsNotAnObjectOfStringsNamesTheKeyOrThePlace) {
  std::string script = write("s.js", "function uploadFile() { return 'u'; }");
  std::string uploaded = write("f.txt", "x");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"password":"hunter2","port":8080})",
       "are not a JSON object of strings: the value of \"port\" is a number, not a string in quotes"},
      {R"({"password":"hunter2","tls":true})", "the value of \"tls\" is true or false"},
      {R"({"password":"hunter2","nested":{"a":"hunter2"}})", "the value of \"nested\" is an object"},
      {"{\n  \"user\": \"bob\",\n  \"password\": \"hunter2\",\n}\n",
       "are not valid JSON at line 4, column 1 (a comma before a closing brace)"},
      {"{\"password\": \"hunter2\" \"user\": \"b\u00e9b\"}", "are not valid JSON at line 1, column 24\n"},
      {"{\"pässword\": hunter2}", "are not valid JSON at line 1, column 14\n"},
      {R"({"password":"hunter2)", "are not valid JSON: a string is opened and never closed"},
      {"", "are empty"},
      {"hunter2", "are not valid JSON"},
      {R"(["hunter2"])", "are not a JSON object of strings: the file holds a list, not an object"},
      {"null", "the file holds null"},
  };
  for (const auto& [contents, words] : cases) {
    const std::string settings = write("settings.json", contents);
    auto run = upload({"--settings", settings, script, uploaded});
    SCOPED_TRACE(contents);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(countLines(run.standardError), 1);
    EXPECT_TRUE(contains(run.standardError, "tessary-upload: the settings " + settings + " ")) << run.standardError;
    EXPECT_TRUE(contains(run.standardError, words)) << run.standardError;
    // Each value that could be a secret is written as hunter2, even where it stands bare or is cut
    // off, so this one check covers the quoting of a piece of the broken file.
    EXPECT_FALSE(contains(run.standardError, "hunter2")) << run.standardError;
  }
  // A settings file that does not exist is a failure to read, status 1, unlike the contents
  // refused above with 2.
  auto run = upload({"--settings", (directory_.path() / "missing.json").string(), script, uploaded});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(contains(run.standardError, "cannot read the settings"));
}

TEST_F(UploadCommandTest, ProgressIsAPlainLinePerPercentWhenNotATerminal) {
  std::string lines;
  // Percentages are cut, not rounded: 0.254 and 0.256 both give 25%, and the second is not printed
  // because that number has been shown already. Rounding would have added a line for 26%.
  for (const char* fraction : {"0", "0.254", "0.256", "0.5", "1"}) {
    lines += std::string("{\"type\":\"progress\",\"fraction\":") + fraction + "}\n";
  }
  lines += "{\"type\":\"result\",\"result\":{\"url\":\"https://x.test/a\",\"logs\":[]}}\n";
  std::string script = write("s.js", "");
  auto run = upload({"--worker", fakeWorker(lines), script, script});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.standardOutput, "https://x.test/a\n");
  // A carriage return would mean that the line was redrawn in place, which makes no sense in a log
  // file or a pipe.
  EXPECT_EQ(run.standardError.find('\r'), std::string::npos);
  std::vector<std::string> percents;
  std::istringstream errors(run.standardError);
  for (std::string line; std::getline(errors, line);) {
    ASSERT_EQ(line.rfind("tessary-upload: progress ", 0), 0u) << line;
    // 25 is the length of "tessary-upload: progress ". The word runs to the next space, or to the
    // end of the line if there is none, since substr cuts an overlong count.
    percents.push_back(line.substr(25, line.find(' ', 25) - 25));
  }
  EXPECT_EQ(percents, (std::vector<std::string>{"0%", "25%", "50%", "100%"}));
}

// What the command wrote to its terminal (standard output and standard error both), and its exit
// status.
struct TerminalRun {
  // Both streams go to the same terminal, so their text appears here in the order it was written,
  // which two separate pipes could not show.
  std::string screen;
  // Stays -1 when the process could not be started or did not exit by itself.
  int exitStatus = -1;
};

// Starts the command in a child process whose standard input, output and error are a new
// pseudoterminal, and collects what it writes there. The other helpers capture the output without
// a terminal, where the command draws no bar and leaves control characters as they are.
TerminalRun runOnTerminal(const std::vector<std::string>& arguments) {
  // The command inherits this process's environment: the history of whoever runs the tests is left
  // alone.
  std::vector<char*> argv{const_cast<char*>(TESSARY_UPLOAD_COMMAND), const_cast<char*>("--no-history")};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int terminal = -1;
  // Started by hand rather than through ChildProcess: the command needs a terminal of its own.
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return {};
  if (pid == 0) {
    execv(TESSARY_UPLOAD_COMMAND, argv.data());
    // Reached only when execv has failed. _exit skips the exit handlers and the buffered output
    // copied from the test process, which must not run or be written twice; 127 is what a shell
    // gives for a command it cannot run.
    _exit(127);
  }
  TerminalRun run;
  char buffer[4096];
  // Read until the command has ended (the terminal then reports an error), thirty seconds at most.
  pollfd ready{terminal, POLLIN, 0};
  while (poll(&ready, 1, 30000) > 0) {
    ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;
    run.screen.append(buffer, static_cast<std::size_t>(got));
  }
  close(terminal);
  // Keeps the waitpid below from blocking on a command that hangs. The child has not been waited
  // for yet, so its number cannot belong to another process; if it has already exited, the signal
  // changes nothing.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST_F(UploadCommandTest, ProgressBarIsDrawnInPlaceOnATerminal) {
  std::string worker =
      fakeWorker("{\"type\":\"progress\",\"fraction\":0.5}\n{\"type\":\"progress\",\"fraction\":1}\n"
                 "{\"type\":\"result\",\"result\":{\"url\":\"https://x.test/a\",\"logs\":[\"hi\"]}}\n");
  std::string script = write("s.js", "");
  const TerminalRun run = runOnTerminal({"--worker", worker, script, script});
  const std::string& screen = run.screen;
  EXPECT_EQ(run.exitStatus, 0);
  // A carriage return goes back to the start of the line and ESC [ K erases to its end, so each
  // drawing replaces the one before.
  EXPECT_TRUE(contains(screen, "\r\x1b[K[")) << screen;
  EXPECT_TRUE(contains(screen, "]  50%  0:00")) << screen;
  // The terminal turns a newline into a carriage return and a newline, which is why screens are
  // searched for \r\n where piped output has \n.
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
  EXPECT_TRUE(contains(terminal.screen, "console: \\u001b]0;owned\\u0007title\r\n")) << terminal.screen;
  // The tab and the é have to stay as they are, while DEL (7f) and the C1 control 9b are spelled
  // out: not everything outside plain ASCII is replaced.
  EXPECT_TRUE(contains(terminal.screen, "console: tab\there \\u007f \\u009b2J caf\xc3\xa9\r\n")) << terminal.screen;
  EXPECT_TRUE(contains(terminal.screen, ": bad\\u000d\\u001b[2Kok\r\n")) << terminal.screen;
  // Only ESC followed by ] is looked for, the start of a title sequence. ESC alone would be too
  // strict a test, since the command's own progress bar uses ESC [ K.
  EXPECT_FALSE(contains(terminal.screen, "\x1b]")) << terminal.screen;

  const ProcessResult piped = upload({"--worker", fakeWorker(result), script, script});
  EXPECT_TRUE(contains(piped.standardError, "console: \x1b]0;owned\x07title\n")) << piped.standardError;
}

// The answer a server chose goes to standard output: on a terminal it cannot set the title or
// clear the screen, and a pipe gets it byte for byte; --json's lines are kept from a terminal too.
TEST_F(UploadCommandTest, AServersAnswerIsShownVisiblyOnATerminalAndWholeInAPipe) {
  // Both addresses carry sequences that set the title or clear the screen, because the answer has
  // two URLs that are shown on different lines.
  const std::string result = R"({"type":"result","result":{"url":"https://h.example/a\u001b]2;PWNED\u0007\u001b[2J",)"
                             R"("deletionURL":"https://h.example/d\u001b[2J","logs":[]}})"
                             "\n";
  const std::string script = write("s.js", "");
  const TerminalRun terminal = runOnTerminal({"--worker", fakeWorker(result), script, script});
  EXPECT_EQ(terminal.exitStatus, 0);
  EXPECT_TRUE(contains(terminal.screen, "\r\nhttps://h.example/a\\u001b]2;PWNED\\u0007\\u001b[2J\r\n"))
      << terminal.screen;
  EXPECT_TRUE(contains(terminal.screen, "Deletion URL: https://h.example/d\\u001b[2J\r\n")) << terminal.screen;
  // The warning about an answer that does not look like a URL appears as well; it does not change
  // the exit status, which stays 0.
  EXPECT_TRUE(contains(terminal.screen, "no white space or control character")) << terminal.screen;
  EXPECT_FALSE(contains(terminal.screen, "\x1b]")) << terminal.screen;
  EXPECT_FALSE(contains(terminal.screen, "\x1b[2J")) << terminal.screen;

  const ProcessResult piped = upload({"--worker", fakeWorker(result), script, script});
  EXPECT_EQ(piped.exitStatus, 0);
  EXPECT_EQ(piped.standardOutput, "https://h.example/a\x1b]2;PWNED\x07\x1b[2J\n");

  // A worker's line may hold a C1 control as it is, which JSON allows.
  const std::string c1 = "{\"type\":\"result\",\"result\":{\"url\":\"https://h.example/\xc2\x9b"
                         "2J\",\"logs\":[]}}\n";
  const TerminalRun json = runOnTerminal({"--json", "--worker", fakeWorker(c1), script, script});
  EXPECT_TRUE(contains(json.screen, "https://h.example/\\u009b2J")) << json.screen;
  EXPECT_FALSE(contains(json.screen, "\xc2\x9b")) << json.screen;
  // The same line through a pipe has to arrive byte for byte; the replacement depends on where the
  // output goes and not on --json.
  EXPECT_EQ(upload({"--json", "--worker", fakeWorker(c1), script, script}).standardOutput, c1);
}

TEST_F(UploadCommandTest, WorkerThatGivesNoResultIsAFailure) {
  std::string script = write("s.js", "");
  struct Case {
    std::string lines;
    std::string ending;
    std::string words;
  };
  // In the second case the shell kills itself after one progress line, so a partial answer does
  // not count as a result. The third exits with 0, and still fails: the worker's status alone does
  // not make a run succeed.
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
  // These arguments are well formed, and what fails is the reading of a file or the start of the
  // worker, so the status is 1 and not 2. Directories have their own cases because on Linux one
  // can be opened for reading and fails only when it is read.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{script, (directory_.path() / "missing.png").string()},
       "cannot upload " + (directory_.path() / "missing.png").string()},
      {{script, directory_.path().string()}, "it is not a regular file"},
      {{(directory_.path() / "missing.js").string(), script}, "cannot read the script"},
      {{"--screenshot", (directory_.path() / "missing.png").string(), script}, "cannot read the screenshot"},
      {{"--worker", (directory_.path() / "no-worker").string(), script, script}, "cannot start the worker"},
      {{directory_.path().string(), script},
       "cannot read the script " + directory_.path().string() + ": it is a directory"},
      {{"--screenshot", directory_.path().string(), script},
       "cannot read the screenshot " + directory_.path().string() + ": it is a directory"},
      {{"--settings", directory_.path().string(), script, script},
       "cannot read the settings " + directory_.path().string() + ": it is a directory"},
      {{"--sxcu", (directory_.path() / "missing.sxcu").string(), "--text", "t"},
       "cannot read the config " + (directory_.path() / "missing.sxcu").string() + ": No such file or directory"},
  };
  for (const auto& [arguments, words] : cases) {
    auto run = upload(arguments);
    SCOPED_TRACE(run.standardError);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(countLines(run.standardError), 1);
    EXPECT_TRUE(contains(run.standardError, words));
  }
}

// With -v every step is a line of its own as it happens, and console lines come the moment they
// are logged, between the steps, not after the run.
TEST_F(UploadCommandTest, VerboseShowsEveryStepLiveWithTheConsoleLinesBetween) {
  UploadRoutes routes;
  TestServer server(routes.adder());
  // One line is logged while the script is evaluated and one between the two requests, so each has
  // a known place among the steps. jsonQuoted turns the address into a JavaScript string literal.
  const std::string script =
      write("steps.js", "console.log('before');\n"
                        "function uploadFile(f) { return new Promise(function (resolve) {\n"
                        "  nativeHTTPRequest(" +
                            jsonQuoted(server.url("/redirect/302?to=/status/201")) +
                            ", 'POST', {Authorization: 'Bearer secret'}, 'body', function (e, s, b) {\n"
                            "    console.log('answered', s);\n"
                            "    nativeUploadFile(" +
                            jsonQuoted(server.url("/upload")) +
                            ", 'POST', {}, f.path, {fields: {b: '1', a: '2'}},\n"
                            "      function (e2, s2, b2) { resolve(b2); });\n"
                            "  }); }); }\n");
  const std::string file = write("notes.txt", "hello");
  const ProcessResult run = upload({"-v", script, file});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "https://files.example.test/notes.txt\n");
  std::vector<std::string> lines;
  std::istringstream errors(run.standardError);
  for (std::string line; std::getline(errors, line);) {
    // How many progress lines appear depends on the speed of the transfer, so they are left out
    // before the lines are counted.
    if (!line.starts_with("tessary-upload: progress ")) lines.push_back(line);
  }
  const std::string base = "http://127\\.0\\.0\\.1:" + std::to_string(server.port());
  const std::vector<std::string> expected = {
      "console: before",
      "request #1: POST " + base + "/redirect/302\\?to=/status/201, 4 bytes",
      "redirect #1: 302 to " + base + "/status/201, GET next",
      "response #1: 201, 16 bytes in [0-9.]+ s",
      "console: answered 201",
      "request #2: POST " + base + "/upload, multipart upload of " + file +
          " as field \"file\" with fields a, b, [0-9]+ bytes",
      "response #2: 200, 36 bytes in [0-9.]+ s",
  };
  ASSERT_EQ(lines.size(), expected.size()) << run.standardError;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // regex_match has to cover the whole line, so a header or value printed at its end would fail.
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i] << "\n  is not\n" << expected[i];
  }

  // Without -v only the console lines, still in their places.
  const ProcessResult quiet = upload({script, file});
  EXPECT_EQ(quiet.standardError.find("console: before\n"), 0u) << quiet.standardError;
  EXPECT_TRUE(contains(quiet.standardError, "\nconsole: answered 201\n"));
  EXPECT_FALSE(contains(quiet.standardError, "request #"));
}

TEST_F(UploadCommandTest, VerboseShowsTheBytesOfARangedUpload) {
  UploadRoutes routes;
  TestServer server(routes.adder());
  const std::string script =
      write("part.js", "function uploadFile(f) { return new Promise(function (resolve) {\n"
                       "  nativeUploadFile(" +
                           jsonQuoted(server.url("/upload")) +
                           ", 'PUT', {}, f.path, {multipart: false, offset: 1, length: 3, progressTotal: 5},\n"
                           "    function (e, s, b) { resolve('https://x.test/' + b); });\n"
                           "}); }\n");
  const std::string file = write("notes.txt", "hello");
  const ProcessResult run = upload({"-v", script, file});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_TRUE(contains(run.standardError, "/upload, raw upload of " + file + " bytes 1 to 3, 3 bytes\n"))
      << run.standardError;
  ASSERT_EQ(routes.uploads().size(), 1u);
  EXPECT_EQ(routes.uploads()[0].body, "ell");
}

// A service says why it refused in the body of its answer, so -v quotes where that begins, on the
// answer's own line; a successful answer's body is the script's business.
TEST_F(UploadCommandTest, VerboseQuotesTheStartOfAFailedAnswer) {
  // The text is 17 plain characters, the line end included, and 200 times é with two bytes each:
  // 217 characters, but 417 bytes. The two counts differ, so the test shows which one each part of
  // the line uses.
  std::string refusal = "Invalid API key\r\n";
  for (int i = 0; i < 200; ++i) refusal += "\xC3\xA9";  // é
  TestServer server([&](httplib::Server& routes, TestServer&) {
    routes.Post("/refuse", [&](const httplib::Request&, httplib::Response& response) {
      response.status = 403;
      response.set_content(refusal, "text/plain");
    });
  });
  // The script ignores the refusal and goes on to a second request that succeeds, so one run gives
  // both a quoted and an unquoted answer.
  const std::string script = write("refused.js", "function uploadFile(f) { return new Promise(function (resolve) {\n"
                                                 "  nativeHTTPRequest(" +
                                                     jsonQuoted(server.url("/refuse")) +
                                                     ", 'POST', {}, 'x', function () {\n"
                                                     "    nativeHTTPRequest(" +
                                                     jsonQuoted(server.url("/status/201")) +
                                                     ", 'POST', {}, 'x', function () {\n"
                                                     "      resolve('https://x.test/done'); }); }); }); }\n");
  const ProcessResult run = upload({"-v", script, write("notes.txt", "hello")});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  // The line end inside the body is shown as \r\n in letters, so that the quotation cannot break
  // the line it stands on.
  std::string quoted = "\"Invalid API key\\r\\n";
  // 17 characters and 182 times é make 199, and the ellipsis makes 200. The cut is counted in
  // characters, so no é is split in half.
  for (int i = 0; i < 182; ++i) quoted += "\xC3\xA9";
  quoted += "\xE2\x80\xA6\"";  // 199 characters and the ellipsis
  EXPECT_TRUE(std::regex_search(run.standardError, std::regex("\nresponse #1: 403, 417 bytes in [0-9.]+ s: ")))
      << run.standardError;
  EXPECT_TRUE(contains(run.standardError, " s: " + quoted + "\n")) << run.standardError;
  // The newline directly after "s" is the point: for a status of 201 nothing of the body may
  // follow.
  EXPECT_TRUE(std::regex_search(run.standardError, std::regex("\nresponse #2: 201, 16 bytes in [0-9.]+ s\n")))
      << run.standardError;
}

TEST_F(UploadCommandTest, AScreenshotFromStandardInputMustBeAPng) {
  const std::string script =
      write("image.js", "function uploadImage(b, n) { return 'https://x.test/' + n + '/' + b; }");
  // The eight bytes of the signature alone are accepted, so only the beginning is checked and not
  // the rest of the image. The name is screenshot.png because standard input has none to give.
  ProcessResult run = runProcess(TESSARY_UPLOAD_COMMAND, {"--screenshot", "-", script}, "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "https://x.test/screenshot.png/iVBORw0KGgo=\n");

  run = runProcess(TESSARY_UPLOAD_COMMAND, {"--screenshot", "-", script}, "GIF89a");
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.standardError,
            "tessary-upload: the screenshot from standard input is not a PNG image: it does not start with the PNG "
            "signature\n");
  // Four right bytes and then the end of the file: too short to hold the signature, and refused as
  // one that differs from it.
  run = upload({"--screenshot", write("fake.png", "\x89PNG"), script});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(contains(run.standardError, "fake.png is not a PNG image")) << run.standardError;
}

// A writer of something else that never stops nor closes is refused on the first bytes: the command
// ends by itself with the sentence (the time limit only keeps a broken build from hanging the test).
TEST_F(UploadCommandTest, AScreenshotThatIsNotAPngIsRefusedOnItsFirstBytes) {
  const std::string script = write("image.js", "function uploadImage() { return 'https://x.test/'; }");
  // The second start has the same eight bytes as the signature but the last four in another order,
  // so a check of "\x89PNG" alone would let it through.
  for (const std::string start : {"GIF89a", "\x89PNG\n\x1a\n\r"}) {
    ChildProcessOptions options;
    options.arguments = {"--worker", fakeWorker("{\"type\":\"result\",\"result\":{\"url\":\"u\",\"logs\":[]}}\n"),
                         "--screenshot", "-", script};
    options.input = start + std::string(4 << 20, 'x');  // more than the pipe holds: the writer is still writing
    // No end of input comes, so a command that first read everything would wait here until the
    // time limit.
    options.holdInputOpen = true;
    options.errors = ErrorStream::capture;
    auto started = ChildProcess::start(TESSARY_UPLOAD_COMMAND, std::move(options));
    ASSERT_TRUE(started.ok()) << started.status().message();
    // A reference to the process owned by `started`, which has to stay alive until the end of the
    // pass.
    ChildProcess& process = **started;
    process.terminateAt(std::chrono::steady_clock::now() + std::chrono::seconds(60), std::chrono::seconds(1));
    const ProcessEnd& end = process.wait();
    // 0 means that no signal ended the process, so it was not the time limit that stopped it.
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.exitCode, 1);
    EXPECT_EQ(process.errors(),
              "tessary-upload: the screenshot from standard input is not a PNG image: it does not start with the PNG "
              "signature\n");
  }
}

// An empty screenshot is a capture that was cancelled, not an image of the wrong kind nor a failure;
// a large one reaches the worker whole, across the pieces it is read in.
TEST_F(UploadCommandTest, AnEmptyScreenshotSaysNothingWasReadAndALargeOneArrivesWhole) {
  const std::string script = write("image.js", "function uploadImage() { return 'https://x.test/'; }");
  ProcessResult run = runProcess(TESSARY_UPLOAD_COMMAND, {"--screenshot", "-", script}, "");
  // Status 4 is kept apart from 1, which GIF data gets, so that a calling script can pass over a
  // cancelled capture in silence.
  EXPECT_EQ(run.exitStatus, 4);
  EXPECT_EQ(run.standardError,
            "tessary-upload: nothing was read from standard input: there is no screenshot (was the capture "
            "cancelled?)\n");
  const std::string empty = write("empty.png", "");
  run = upload({"--screenshot", empty, script});
  EXPECT_EQ(run.exitStatus, 4);
  EXPECT_EQ(run.standardError,
            "tessary-upload: nothing was read from the screenshot " + empty + ": the file is empty\n");

  std::string image = "\x89PNG\r\n\x1a\n";
  // Grows the image to 7 MiB and one byte, a size that is no round number of blocks and leaves two
  // bytes for the last base64 group. The values vary with the position, so that a piece lost or
  // put in the wrong order would change the result.
  for (std::size_t i = 0; image.size() < (7 << 20) + 1; ++i) image += static_cast<char>(i * 7919 >> 3);
  const std::string worker = fakeWorker("{\"type\":\"result\",\"result\":{\"url\":\"u\",\"logs\":[]}}\n");
  run =
      runProcess(TESSARY_UPLOAD_COMMAND, {"--worker", worker, "--screenshot", "-", "--name", "big.png", script}, image);
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  const std::optional<WorkerInput> written = decodeWorkerInput(readFile(worker + ".input"));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->fileName, "big.png");
  // Compared inside EXPECT_TRUE so that a failure prints only the length; EXPECT_EQ would print
  // two strings of almost ten million characters.
  EXPECT_TRUE(written->imageBase64 == encodeBase64(image)) << written->imageBase64.size();
}

TEST_F(UploadCommandTest, EveryProgramPrintsTheOneVersion) {
  const std::string version(kVersion);
  // The three programs are built separately but have to print the same constant, each after its
  // own name.
  const std::vector<std::pair<std::string, std::string>> programs = {
      {TESSARY_UPLOAD_COMMAND, "tessary-upload " + version + "\n"},
      {TESSARY_WORKER_BINARY, "tessary-upload-worker " + version + "\n"},
      {TESSARY_DEMO_HOST, "tessary-demo-host " + version + "\n"},
  };
  for (const auto& [program, line] : programs) {
    SCOPED_TRACE(program);
    const ProcessResult run = runProcess(program, {"--version"}, "");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.standardOutput, line);
  }
}

// An answer that is not a URL is printed all the same, with a warning, and the run succeeds.
TEST_F(UploadCommandTest, AnAnswerThatIsNotAUrlIsPrintedWithAWarning) {
  const std::string file = write("a.txt", "a");
  // A warning is due for a missing scheme, for a space in the address, and for a scheme other than
  // http and https.
  for (const auto& [answer, warns] : std::vector<std::pair<std::string, bool>>{{"https://x.test/a", false},
                                                                               {"http://x.test/a", false},
                                                                               {"x.test/a", true},
                                                                               {"https://x.test/a b", true},
                                                                               {"ftp://x.test/a", true}}) {
    SCOPED_TRACE(answer);
    const ProcessResult run =
        upload({write("s.js", "function uploadFile() { return " + jsonQuoted(answer) + "; }"), file});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.standardOutput, answer + "\n");
    EXPECT_EQ(contains(run.standardError, "warning: the answer does not look like a URL"), warns) << run.standardError;
  }
}

// --copy with stand-ins for the clipboard commands, first on a PATH of the test's own: wl-copy on
// Wayland, xclip otherwise even where wl-copy is installed too.
TEST_F(UploadCommandTest, CopyUsesWlCopyOnWaylandAndXclipOtherwise) {
  const std::string script = write("s.js", "function uploadFile() { return 'https://x.test/copied'; }");
  const std::string file = write("a.txt", "a");
  // Writes a shell script that saves its arguments and its standard input, and returns the path of
  // the saved input. The stream is a temporary, so the file is written and closed at the end of
  // that statement, before anything can run it. cat is named by its full path because PATH will
  // hold nothing but the test's folders.
  auto standIn = [this](const std::string& folder, const std::string& name) {
    fs::create_directories(directory_.path() / folder);
    const fs::path path = directory_.path() / folder / name;
    const std::string record = (directory_.path() / folder / "recorded").string();
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > " << record << ".arguments\n/bin/cat > " << record << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return record;
  };
  const std::string wayland = standIn("wayland", "wl-copy");
  const std::string x11 = standIn("x11", "xclip");

  // Both folders are on PATH in both runs, so only WAYLAND_DISPLAY can decide which tool is used.
  ProcessResult run =
      runProcess(TESSARY_UPLOAD_COMMAND, {"--copy", script, file}, "", std::chrono::seconds(60),
                 {"PATH=" + (directory_.path() / "wayland").string() + ":" + (directory_.path() / "x11").string(),
                  "WAYLAND_DISPLAY=wayland-0"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.standardOutput, "https://x.test/copied\n");
  // The clipboard gets the URL without the newline that standard output has, since a newline would
  // be pasted along with it.
  EXPECT_EQ(readFile(wayland), "https://x.test/copied");
  EXPECT_TRUE(contains(run.standardError, "the URL is on the clipboard (wl-copy)")) << run.standardError;

  // An empty WAYLAND_DISPLAY counts as none.
  run = runProcess(TESSARY_UPLOAD_COMMAND, {"--copy", script, file}, "", std::chrono::seconds(60),
                   {"PATH=" + (directory_.path() / "wayland").string() + ":" + (directory_.path() / "x11").string(),
                    "WAYLAND_DISPLAY="});
  EXPECT_EQ(readFile(x11), "https://x.test/copied");
  EXPECT_EQ(readFile(x11 + ".arguments"), "-selection clipboard\n");
  EXPECT_TRUE(contains(run.standardError, "(xclip)")) << run.standardError;
}

// A copy that fails is no success: the URL is printed all the same, the sentence says why in the
// tool's own words, and the exit status is 3. A tool that hangs is killed after a few seconds.
TEST_F(UploadCommandTest, ACopyThatFailsOrHangsPrintsTheUrlSaysWhyAndExitsWithThree) {
  const std::string script = write("s.js", "function uploadFile() { return 'https://x.test/copied'; }");
  const std::string file = write("a.txt", "a");
  struct Case {
    std::string tool;  // the stand-in's body; none: no clipboard command installed
    std::string words;
  };
  // The sleeping tool uses exec, so the process that is killed is the sleeper itself and no child
  // of the shell stays behind holding standard error open. Its 120 seconds are longer than the 60
  // allowed for the run, so the command cannot pass by waiting. In both failing tools the text
  // written before the end has to appear in the sentence.
  const std::vector<Case> cases = {
      {"/bin/cat > /dev/null\necho \"Error: Can't open display: (null)\" >&2\nexit 1\n",
       "the URL could not be copied: xclip exited with status 1: Error: Can't open display: (null)\n"},
      {"/bin/cat > /dev/null\necho 'waiting for the display' >&2\nexec /bin/sleep 120\n",
       "the URL could not be copied: xclip did not finish within 5 seconds and was killed: waiting for the display\n"},
      {"", "the URL could not be copied: xclip is not installed\n"},
  };
  for (const Case& test : cases) {
    const fs::path folder = directory_.path() / "tools";
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (!test.tool.empty()) {
      std::ofstream(folder / "xclip") << "#!/bin/sh\n" << test.tool;
      fs::permissions(folder / "xclip", fs::perms::owner_all);
    }
    // PATH holds this one folder, so a clipboard tool installed on the machine cannot be used by
    // accident.
    const ProcessResult run = runProcess(TESSARY_UPLOAD_COMMAND, {"--copy", script, file}, "", std::chrono::seconds(60),
                                         {"PATH=" + folder.string(), "WAYLAND_DISPLAY="});
    SCOPED_TRACE(run.standardError);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(run.standardOutput, "https://x.test/copied\n");
    // The whole of standard error is compared, so the failed copy must not be accompanied by the
    // line that reports a successful one.
    EXPECT_EQ(run.standardError, "tessary-upload: " + test.words);
  }
}

TEST(ProgressBar, CountsBytesRateAndTimeLeftThenWaitsForTheAnswer) {
  using std::chrono::seconds;
  struct Case {
    ProgressDisplay::Reading reading;
    std::string tail;
  };
  // The fourth value is the time in seconds over which the rate is taken. 30% of 10 MiB in 2.0
  // seconds is 1.5 MiB/s, and the other 7 MiB need 4.67 seconds, shown as 0:04; with 0.1 seconds
  // there is no rate and the elapsed time is shown instead. 0.999 stays at 99%, 1.5 is held at
  // 100%, and 3725 seconds are 1:02:05. 3 GiB needs a 64-bit type, since the shift would overflow
  // an int.
  const std::vector<Case> cases = {
      {{0.5, seconds(3), std::nullopt, 2.0}, "]  50%  0:03"},
      {{0.3, seconds(3), 10 << 20, 2.0}, "]  30%  3.0 MiB / 10.0 MiB  1.5 MiB/s  0:04 left"},
      {{0.3, seconds(3), 10 << 20, 0.1}, "]  30%  3.0 MiB / 10.0 MiB  0:03"},
      {{0.999, seconds(1), 2000, 1.0}, "]  99%  2.0 KiB / 2.0 KiB  2.0 KiB/s  0:00 left"},
      {{1.0, seconds(7), 10 << 20, 5.0}, "] 100%  10.0 MiB  waiting for the server's answer  0:07"},
      {{1.5, seconds(3725), std::int64_t{3} << 30, 5.0}, "] 100%  3.00 GiB  waiting for the server's answer  1:02:05"},
      // Once the run has ended nothing is waited for, and no time is left.
      {{1.0, seconds(8), 10 << 20, 5.0, true}, "] 100%  10.0 MiB in 0:08"},
      {{0.3, seconds(8), 10 << 20, 2.0, true}, "]  30%  3.0 MiB / 10.0 MiB  0:08"},
  };
  for (const Case& test : cases) {
    const std::string bar = ProgressDisplay::barText(test.reading, 120);
    EXPECT_TRUE(bar.ends_with(test.tail)) << bar;
    // The bar has to stay at least one column short of the width of 120 it was given.
    EXPECT_LE(bar.size(), 119u);
  }
}

// On a terminal the bar counts the bytes of the upload that the trace announced.
TEST_F(UploadCommandTest, ProgressBarOnATerminalCountsTheUploadsBytes) {
  // The trace line announces 10485760 bytes, which is 10.0 MiB, so the fraction 0.5 has to appear
  // as 5.0 MiB. The pause after the first progress line gives the bar a measurable time; without
  // it there would be no rate and no time left to show.
  const std::string path =
      write("slow-worker.sh", "#!/bin/sh\n/bin/cat > /dev/null\n"
                              "echo '{\"type\":\"trace\",\"event\":\"request\",\"id\":1,\"method\":\"POST\","
                              "\"url\":\"http://x.test/\",\"headers\":[],\"bodyBytes\":10485760,\"upload\":\"raw\"}'\n"
                              "echo '{\"type\":\"progress\",\"fraction\":0.1}'\nsleep 0.3\n"
                              "echo '{\"type\":\"progress\",\"fraction\":0.5}'\n"
                              "echo '{\"type\":\"progress\",\"fraction\":1}'\n"
                              "echo '{\"type\":\"result\",\"result\":{\"url\":\"https://x.test/a\",\"logs\":[]}}'\n");
  fs::permissions(path, fs::perms::owner_all);
  const std::string script = write("s.js", "");
  const TerminalRun run = runOnTerminal({"--worker", path, script, script});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(contains(run.screen, "5.0 MiB / 10.0 MiB")) << run.screen;
  EXPECT_TRUE(std::regex_search(run.screen, std::regex("MiB/s  0:0[0-9] left"))) << run.screen;
  EXPECT_TRUE(contains(run.screen, "] 100%  10.0 MiB  waiting for the server's answer")) << run.screen;
  // The bar's last drawing says the run is over, and its line is ended.
  const std::size_t lastBar = run.screen.rfind("\r\x1b[K");
  ASSERT_NE(lastBar, std::string::npos);
  // Skips those four characters and takes the text up to the end of that line; the $ in the
  // pattern below then demands that nothing follows the duration.
  const std::string last = run.screen.substr(lastBar + 4, run.screen.find("\r\n", lastBar) - lastBar - 4);
  EXPECT_TRUE(std::regex_search(last, std::regex("\\] 100%  10\\.0 MiB in 0:0[0-9]$"))) << last;
}

}  // namespace
}  // namespace tessary::testing
