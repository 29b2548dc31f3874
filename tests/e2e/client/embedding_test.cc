// The two example hosts of docs/embedding.md, taken from the page as it stands: the C++ one built
// against an installation in a temporary prefix through its pkg-config file and through its CMake
// package (the page's CMakeLists.txt), the Python one run by Debian's python3; each runs an upload
// to its end and one cancelled with Ctrl-C.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tessary/client/child_process.h>
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/upload_routes.h"
#include "support/worker_process.h"

#if !defined(TESSARY_BUILD_DIR) || !defined(TESSARY_CMAKE) || !defined(TESSARY_CXX) ||                    \
    !defined(TESSARY_EMBEDDING_DOC) || !defined(TESSARY_HOST_FLAGS) || !defined(TESSARY_WORKER_BINARY) || \
    !defined(TESSARY_INSTALL_LIBDIR)
#error "the build directory, cmake, the compiler, the page, the host's flags, the worker and the libdir must be named"
#endif

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The text of the first fenced block of `language` on the page.
std::string codeBlock(const std::string& language) {
  // Gives an empty string when the page has no such block; callers that then search for a known
  // piece of text turn that into a clear failure.
  const std::string page = testing::readFile(TESSARY_EMBEDDING_DOC);
  // The newline belongs to the fence, so a language whose name merely begins with the same letters
  // does not match.
  const std::string fence = "```" + language + "\n";
  const std::size_t start = page.find(fence);
  if (start == std::string::npos) return "";
  // The closing fence must stand on a line of its own. Its leading newline is the last one of the
  // block, and the + 1 below keeps it: for a page that begins with the cpp fence and the line "int
  // x;", start is 0, the fence has 7 characters and end is 13, which gives 13 - 0 - 7 + 1 = 7
  // characters, "int x;" and its newline.
  const std::size_t end = page.find("\n```\n", start);
  return page.substr(start + fence.size(), end - start - fence.size() + 1);
}

// Each test that calls upload or cancelWithControlC must first set environment_, whose PATH
// decides which worker the host finds. A host is given as a command line: the program first, then
// its own leading arguments.
class EmbeddingTest : public ::testing::Test {
 protected:
  // Runs `host` on a file to the end.
  testing::ProcessResult upload(const std::vector<std::string>& host) {
    // The script and the file follow the host's own arguments, so {python3, upload_host.py}
    // becomes python3 upload_host.py upload.js photo.jpg.
    std::vector<std::string> arguments(host.begin() + 1, host.end());
    const std::string script = testing::uploadFileScript(server_.url("/upload"));
    arguments.push_back(scratch_.writeFile("upload.js", script).string());
    // The name matters: it comes back at the end of the URL that the tests expect on standard
    // output.
    arguments.push_back(scratch_.writeFile("photo.jpg", testing::randomBytes(1 << 20, 3)).string());
    return testing::runProcess(host[0], arguments, "", 60s, environment_);
  }

  // Runs `host` on an upload that never ends, and sends it SIGINT once it has drawn progress.
  ProcessEnd cancelWithControlC(const std::vector<std::string>& host, std::string& errors) {
    // Uses ChildProcess directly, because the test has to read the host's error output and send a
    // signal while the host is still running.
    ChildProcessOptions options;
    options.arguments.assign(host.begin() + 1, host.end());
    const std::string script = testing::uploadFileScript(server_.url("/upload/stall"));
    options.arguments.push_back(scratch_.writeFile("stall.js", script).string());
    options.arguments.push_back(scratch_.writeFile("large.bin", testing::randomBytes(4 << 20, 4)).string());
    options.environment = environment_;
    // Progress is drawn on standard error, and the loop below can only see it when it is captured.
    options.errors = ErrorStream::capture;
    auto started = ChildProcess::start(host[0], std::move(options));
    EXPECT_TRUE(started.ok()) << started.status().message();
    // An ASSERT macro cannot be used here, since it returns without a value and this function
    // returns a ProcessEnd.
    if (!started.ok()) return {};
    ChildProcess& process = **started;
    // One point in time serves both the wait for progress and the end of the process: what the
    // loop uses up is no longer there after the signal.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // A percent sign shows that the host has drawn progress, so the signal arrives in the middle
    // of the upload and not during the start. The loop also ends at the deadline or as soon as
    // step returns true, and the checks in the caller then decide.
    while (process.errors().find('%') == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           !process.step(100ms)) {
    }
    process.signal(SIGINT);
    process.terminateAt(deadline, 0ms);
    const ProcessEnd end = process.wait();
    // Read only after the process has ended, so that the sentence printed in answer to the signal
    // is included.
    errors = process.errors();
    return end;
  }

  // Must stay before server_, which is built from its adder: members are constructed in the order
  // of declaration and destroyed in reverse, so the routes also outlive the server.
  testing::UploadRoutes routes_;
  testing::TestServer server_{routes_.adder()};
  testing::ScratchDirectory scratch_;
  std::vector<std::string> environment_;
};

TEST_F(EmbeddingTest, TheCppHostBuildsAgainstTheInstalledLibraryAndUploadsAndCancels) {
  const fs::path prefix = scratch_.path() / "prefix";
  // cmake --install copies what has already been built and builds nothing itself, so the build
  // directory must be complete before this test runs.
  const testing::ProcessResult install =
      testing::runProcess(TESSARY_CMAKE, {"--install", TESSARY_BUILD_DIR, "--prefix", prefix.string()}, "", 120s);
  ASSERT_EQ(install.exitStatus, 0) << install.standardOutput << install.standardError;

  const std::string source = codeBlock("cpp");
  // Stops here when the page has lost its block, instead of failing later with a linker message
  // about an empty source.
  ASSERT_NE(source.find("int main("), std::string::npos);
  const fs::path host = scratch_.path() / "upload_host";
  // A plain --libs: the static libraries' own dependencies are in the file's Requires.
  const std::string build = std::string(TESSARY_CXX) + " -std=c++20 " + TESSARY_HOST_FLAGS + " '" +
                            scratch_.writeFile("upload_host.cc", source).string() + "' -o '" + host.string() +
                            "' $(pkg-config --cflags --libs tessary-upload-client)";
  // A shell is needed for the $(pkg-config ...) substitution. PKG_CONFIG_PATH names the temporary
  // prefix, which pkg-config searches before its default directories, so a package installed on
  // the system does not take its place.
  const testing::ProcessResult built = testing::runProcess(
      "/bin/sh", {"-c", build}, "", 120s,
      {"PATH=/usr/bin:/bin", "PKG_CONFIG_PATH=" + (prefix / TESSARY_INSTALL_LIBDIR / "pkgconfig").string()});
  ASSERT_EQ(built.exitStatus, 0) << built.standardError;

  // The host finds the installed worker on PATH.
  environment_ = {"PATH=" + (prefix / "bin").string() + ":/usr/bin:/bin"};
  const testing::ProcessResult run = upload({host.string()});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  // Standard output holds the URL and nothing else, so it can be piped on; the progress is
  // expected on standard error.
  EXPECT_EQ(run.standardOutput, "https://files.example.test/photo.jpg\n");
  EXPECT_NE(run.standardError.find("100%"), std::string::npos) << run.standardError;

  std::string errors;
  const ProcessEnd cancelled = cancelWithControlC({host.string()}, errors);
  // An exit code of 1 means that the host caught the SIGINT, cancelled the upload and returned by
  // itself; a host killed by the signal would have no such code.
  EXPECT_EQ(cancelled.exitCode, 1) << errors;
  EXPECT_NE(errors.find("upload cancelled: the upload was cancelled"), std::string::npos) << errors;
}

// The page's CMakeLists.txt finds the installed package with find_package and builds the host.
TEST_F(EmbeddingTest, TheCppHostBuildsWithTheInstalledCMakePackage) {
  const fs::path prefix = scratch_.path() / "prefix";
  // Installed again rather than shared with the test above: the prefix lies in the fixture's
  // scratch directory, and each test has a fixture of its own.
  const testing::ProcessResult install =
      testing::runProcess(TESSARY_CMAKE, {"--install", TESSARY_BUILD_DIR, "--prefix", prefix.string()}, "", 120s);
  ASSERT_EQ(install.exitStatus, 0) << install.standardOutput << install.standardError;

  const std::string project = codeBlock("cmake");
  // Guards against an empty block, and also against a page that builds the host without the
  // installed package.
  ASSERT_NE(project.find("find_package(TessaryUploadClient"), std::string::npos);
  fs::create_directory(scratch_.path() / "project");
  scratch_.writeFile("project/CMakeLists.txt", project);
  scratch_.writeFile("project/upload_host.cc", codeBlock("cpp"));
  // The build tree lies beside the project and not in it, so the project directory holds only the
  // two files from the page.
  const fs::path build = scratch_.path() / "project-build";
  const std::vector<std::string> tools = {"PATH=/usr/bin:/bin"};
  // The prefix path leads find_package to the temporary installation. The host's flags go to the
  // compiler and to the linker, because a flag such as -fsanitize=address has to be given to both.
  const testing::ProcessResult configured = testing::runProcess(
      TESSARY_CMAKE,
      {"-S", (scratch_.path() / "project").string(), "-B", build.string(), "-DCMAKE_PREFIX_PATH=" + prefix.string(),
       std::string("-DCMAKE_CXX_COMPILER=") + TESSARY_CXX, std::string("-DCMAKE_CXX_FLAGS=") + TESSARY_HOST_FLAGS,
       std::string("-DCMAKE_EXE_LINKER_FLAGS=") + TESSARY_HOST_FLAGS},
      "", 120s, tools);
  ASSERT_EQ(configured.exitStatus, 0) << configured.standardOutput << configured.standardError;
  const testing::ProcessResult built = testing::runProcess(TESSARY_CMAKE, {"--build", build.string()}, "", 120s, tools);
  ASSERT_EQ(built.exitStatus, 0) << built.standardOutput << built.standardError;

  environment_ = {"PATH=" + (prefix / "bin").string() + ":/usr/bin:/bin"};
  const testing::ProcessResult run = upload({(build / "upload_host").string()});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "https://files.example.test/photo.jpg\n");
}

// An installed tessary-upload finds the destinations installed beside it, not the source tree's.
TEST_F(EmbeddingTest, TheInstalledCommandFindsTheDestinationsInstalledWithIt) {
  const fs::path prefix = scratch_.path() / "prefix";
  const testing::ProcessResult install =
      testing::runProcess(TESSARY_CMAKE, {"--install", TESSARY_BUILD_DIR, "--prefix", prefix.string()}, "", 120s);
  ASSERT_EQ(install.exitStatus, 0) << install.standardOutput << install.standardError;
  // Relative to the prefix, as an installed command would have to find it from its own place.
  const fs::path shipped = prefix / "share/tessary-upload/destinations";
  for (const char* name : {"s3.js", "webdav.js", "tus.js", "demo-host.js", "demo-host.sxcu"}) {
    EXPECT_TRUE(fs::is_regular_file(shipped / name)) << name;
  }
  // A mark only the installed copy carries.
  std::ofstream(shipped / "demo-host.js", std::ios::app) << "// the installed copy\n";

  // A configuration directory inside the scratch directory keeps the command away from the
  // settings of the person who runs the tests.
  const fs::path config = scratch_.path() / "config";
  const testing::ProcessResult added = testing::runProcess(
      (prefix / "bin/tessary-upload").string(), {"destination", "add", "local", "demo-host"}, "", 30s,
      {"PATH=/usr/bin:/bin", "HOME=" + scratch_.path().string(), "XDG_CONFIG_HOME=" + config.string()});
  ASSERT_EQ(added.exitStatus, 0) << added.standardError;
  // Adding a destination keeps a copy of its script under the chosen name, here local. The line
  // appended above travels with that copy and so shows which demo-host.js was read.
  const std::string kept = testing::readFile(config / "tessary-upload/destinations/local/source.js");
  EXPECT_NE(kept.find("// the installed copy"), std::string::npos);
}

TEST_F(EmbeddingTest, ThePythonHostUploadsAndCancels) {
  const std::string source = codeBlock("python");
  // An empty script would run in Python without an error, so a missing block has to be caught
  // here.
  ASSERT_NE(source.find("subprocess"), std::string::npos);
  const std::string script = scratch_.writeFile("upload_host.py", source).string();
  // The worker comes from the build tree here, not from an installation. Its directory stands
  // before /usr/bin, so an installed worker of the same name is not picked up.
  environment_ = {"PATH=" + fs::path(TESSARY_WORKER_BINARY).parent_path().string() + ":/usr/bin:/bin"};

  const testing::ProcessResult run = upload({"/usr/bin/python3", script});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "https://files.example.test/photo.jpg\n");
  EXPECT_NE(run.standardError.find("100%"), std::string::npos) << run.standardError;

  std::string errors;
  const ProcessEnd cancelled = cancelWithControlC({"/usr/bin/python3", script}, errors);
  // Python left to itself ends a Ctrl-C with a KeyboardInterrupt traceback; this code and the
  // sentence below show that the host handles it.
  EXPECT_EQ(cancelled.exitCode, 1) << errors;
  EXPECT_NE(errors.find("upload cancelled.\n"), std::string::npos) << errors;
}

// Each failure as a sentence, never a traceback or a dictionary.
TEST_F(EmbeddingTest, ThePythonHostSaysEachFailureInASentence) {
  const std::string host = scratch_.writeFile("upload_host.py", codeBlock("python")).string();
  const std::string file = scratch_.writeFile("notes.txt", "notes").string();
  const std::string withWorker = "PATH=" + fs::path(TESSARY_WORKER_BINARY).parent_path().string() + ":/usr/bin:/bin";
  // A folder of its own, not /usr/bin: a worker installed from the package lies there.
  const std::string withoutWorker = "PATH=" + (scratch_.path() / "no-programs").string();
  // The directory stays empty, so the worker cannot be found, while python3 still starts because
  // it is called by its absolute path.
  fs::create_directory(scratch_.path() / "no-programs");
  struct Case {
    std::string script;  // of the upload
    std::string path;    // PATH
    std::string sentence;
  };
  // The four cases cover a worker that does not start, a script that throws, a return value that
  // is no URL, and a script that has only the screenshot function although a file is uploaded.
  const std::vector<Case> cases = {
      {"function uploadFile(f) { return 'https://x.test/'; }", withoutWorker,
       "upload failed: could not start tessary-upload-worker (No such file or directory): is it on PATH?\n"},
      {"async function uploadFile(f) { throw new Error('boom'); }", withWorker,
       "upload failed (runtimeError): Error: boom\n"},
      {"function uploadFile(f) { return 5; }", withWorker,
       "upload failed (invalidReturnValue): the script did not answer with a URL\n"},
      {"function uploadImage() {}", withWorker,
       "upload failed (missingFileFunction): the script defines no uploadFile function\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.sentence);
    const std::string script = scratch_.writeFile("s.js", test.script).string();
    const testing::ProcessResult run =
        testing::runProcess("/usr/bin/python3", {host, script, file}, "", 60s, {test.path});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput, "");
    // Only the end is compared, because progress may have been drawn before the sentence.
    EXPECT_TRUE(run.standardError.ends_with(test.sentence)) << run.standardError;
  }
  // The host's own source stands in for the upload script: that argument only has to be a readable
  // file, since the run fails on gone.txt, which was never written.
  const testing::ProcessResult missing = testing::runProcess(
      "/usr/bin/python3", {host, host, (scratch_.path() / "gone.txt").string()}, "", 60s, {withWorker});
  EXPECT_EQ(missing.exitStatus, 1);
  // Here the whole error output is compared, so no progress and no traceback may come before the
  // sentence.
  EXPECT_EQ(missing.standardError, "upload failed: could not read " + (scratch_.path() / "gone.txt").string() +
                                       " (No such file or directory).\n");
}

}  // namespace
}  // namespace tessary
