// Named destinations through tessary-upload as a person sets them up: kept under a scratch
// XDG_CONFIG_HOME, with no session bus, so that secrets go to the file beside the destinations.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "demo_host_process.h"
#include "support/server_process.h"
#include "support/test_files.h"
#include "support/worker_process.h"
#include "terminal_process.h"

#ifndef TESSARY_UPLOAD_COMMAND
#error "TESSARY_UPLOAD_COMMAND must name the tessary-upload binary"
#endif

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// A script with a secret that answers, in its URL, whether the secret reached it (the secret
// written backwards, so that the script itself does not hold it).
constexpr std::string_view kSecretScript =
    "// @destination checks its token\n"
    "// @setting token required secret — the token\n"
    "// @setting label — a plain one\n"
    "function uploadFile(file) {\n"
    "  return 'http://example.invalid/' + (settings.token.split('').reverse().join('') === 'qx39-kot' ? 'right' : "
    "'wrong') + '/' +\n"
    "      settings.label;\n"
    "}\n";

class NamedDestinationsTest : public ::testing::Test {
 protected:
  // tessary-upload ARGUMENTS with the scratch configuration and standard input `input`.
  ProcessResult run(const std::vector<std::string>& arguments, const std::string& input = "") {
    return runProcess(TESSARY_UPLOAD_COMMAND, arguments, input, std::chrono::seconds(60),
                      {"XDG_CONFIG_HOME=" + config_.string(), "HOME=" + scratch_.path().string()});
  }

  // Every file the tool wrote whose content holds `text`, by path below the configuration.
  std::vector<std::string> filesHolding(const std::string& text) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(config_)) {
      if (entry.is_regular_file() && readFile(entry.path()).find(text) != std::string::npos) {
        found.push_back(fs::relative(entry.path(), config_).string());
      }
    }
    return found;
  }

  ScratchDirectory scratch_;
  fs::path config_ = scratch_.path() / "config";
};

// The shipped demo-host destination, set up once with its address, is the default, so a plain
// `tessary-upload FILE` stores the file there; --set on a run wins over the kept setting.
TEST_F(NamedDestinationsTest, DefaultShippedDestinationUploadsAFileGivenAlone) {
  DemoHostProcess host(scratch_.path() / "store");
  ASSERT_GT(host.port(), 0);
  const fs::path file = scratch_.writeFile("note.txt", "arrived by name");

  ProcessResult added = run({"destination", "add", "demo", "demo-host", "--set", "baseUrl=" + host.baseUrl()});
  ASSERT_EQ(added.exitStatus, 0) << added.standardError;
  ProcessResult before = run({file.string()});
  EXPECT_EQ(before.exitStatus, 2) << "no default yet: the usage error of a run without its script";
  EXPECT_NE(before.standardError.find("the upload script is missing"), std::string::npos) << before.standardError;

  ASSERT_EQ(run({"destination", "default", "demo"}).exitStatus, 0);
  EXPECT_EQ(run({"destination", "list"}).standardOutput, "demo (default)\n");
  ProcessResult uploaded = run({file.string()});
  ASSERT_EQ(uploaded.exitStatus, 0) << uploaded.standardError;
  const std::string url = uploaded.standardOutput.substr(0, uploaded.standardOutput.find('\n'));
  ASSERT_EQ(url.rfind(host.baseUrl() + "/", 0), 0u) << url;
  auto served = host.client().Get(url.substr(host.baseUrl().size()));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "arrived by name");

  // The command line's address, where nothing listens, wins over the kept one.
  const std::string refusing = "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
  const fs::path nowhere = scratch_.writeFile("nowhere.json", "{\"baseUrl\": \"" + refusing + "\"}");
  EXPECT_EQ(run({"--to", "demo", "--set", "baseUrl=" + refusing, "--text", "hi"}).exitStatus, 1);
  EXPECT_EQ(run({"--to", "demo", "--settings", nowhere.string(), "--text", "hi"}).exitStatus, 1);
  EXPECT_EQ(run({"--to", "demo", "--text", "hi"}).exitStatus, 0);
  ProcessResult unknown = run({"--to", "missing", file.string()});
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_NE(unknown.standardError.find("there is no destination named missing"), std::string::npos);
  EXPECT_EQ(host.stop(SIGTERM), 0);
}

// A secret given on standard input is kept only in secrets.json, reaches the run, is shown as set
// and never as itself, and goes with the destination.
TEST_F(NamedDestinationsTest, SecretsLiveInTheirOwnFileAndGoWithTheDestination) {
  const fs::path script = scratch_.writeFile("checked.js", kSecretScript);
  ProcessResult added = run(
      {"destination", "add", "checked", script.string(), "--set", "label=lbl-7k", "--secret", "token"}, "tok-93xq\n");
  ASSERT_EQ(added.exitStatus, 0) << added.standardError;
  EXPECT_NE(added.standardError.find("no keyring answered ("), std::string::npos) << added.standardError;
  EXPECT_NE(
      added.standardError.find("): secrets are kept in " + (config_ / "tessary-upload" / "secrets.json").string()),
      std::string::npos)
      << added.standardError;
  EXPECT_EQ(filesHolding("tok-93xq"), std::vector<std::string>{"tessary-upload/secrets.json"});
  EXPECT_EQ(filesHolding("lbl-7k").size(), 1u);

  ProcessResult shown = run({"destination", "show", "checked"});
  ASSERT_EQ(shown.exitStatus, 0) << shown.standardError;
  EXPECT_NE(shown.standardOutput.find("token: secret, set"), std::string::npos) << shown.standardOutput;
  EXPECT_NE(shown.standardOutput.find("label = lbl-7k"), std::string::npos) << shown.standardOutput;
  EXPECT_EQ(shown.standardOutput.find("tok-93xq"), std::string::npos);

  ProcessResult uploaded = run({"--to", "checked", script.string()});
  ASSERT_EQ(uploaded.exitStatus, 0) << uploaded.standardError;
  EXPECT_EQ(uploaded.standardOutput, "http://example.invalid/right/lbl-7k\n");

  ASSERT_EQ(run({"destination", "remove", "checked"}).exitStatus, 0);
  EXPECT_TRUE(filesHolding("tok-93xq").empty());
  EXPECT_FALSE(fs::exists(config_ / "tessary-upload" / "destinations" / "checked"));
  EXPECT_EQ(run({"destination", "show", "checked"}).exitStatus, 2);
}

// On a terminal, a declared secret not given is asked for, and what is typed is not echoed.
TEST_F(NamedDestinationsTest, AsksForAMissingSecretOnATerminalWithoutEcho) {
  const fs::path script = scratch_.writeFile("checked.js", kSecretScript);
  TerminalProcess terminal(TESSARY_UPLOAD_COMMAND, {"destination", "add", "checked", script.string()},
                           {"XDG_CONFIG_HOME=" + config_.string()});
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.readUntil("token — the token: ")) << terminal.shown();
  ASSERT_TRUE(terminal.type("tok-93xq\n"));
  const int status = terminal.wait();
  const std::string& shown = terminal.shown();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_EQ(shown.find("tok-93xq"), std::string::npos) << shown;
  EXPECT_EQ(filesHolding("tok-93xq"), std::vector<std::string>{"tessary-upload/secrets.json"});
}

TEST_F(NamedDestinationsTest, RefusesWhatItCannotKeep) {
  const fs::path script = scratch_.writeFile("checked.js", kSecretScript);
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"add", "checked", script.string(), "--secret", "token", "--require-keyring"},
       "tok-93xq\n",
       "no keyring answered ("},
      {{"add", "../up", script.string()}, "", "is no destination name"},
      {{"add", "x", "no-such-shipped"}, "", "no-such-shipped is neither a file nor a shipped destination"},
      {{"add", "x", script.string(), "--secret", "label"}, "v\n", "declares no secret setting label"},
      {{"add", "x", script.string(), "--secret", "token"}, "", "standard input ended"},
      {{"default", "missing"}, "", "there is no destination named missing"},
      {{"frobnicate"}, "", "unknown destination command frobnicate"},
  };
  for (const Case& test : cases) {
    std::vector<std::string> arguments = {"destination"};
    arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
    ProcessResult result = run(arguments, test.input);
    EXPECT_EQ(result.exitStatus, 2) << test.error;
    EXPECT_NE(result.standardError.find(test.error), std::string::npos) << result.standardError;
  }
  EXPECT_FALSE(fs::exists(config_ / "tessary-upload" / "destinations"));
  EXPECT_FALSE(fs::exists(config_ / "tessary-upload" / "secrets.json"));

  ProcessResult help = run({"destination", "--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.standardOutput.rfind("usage: tessary-upload destination add NAME SOURCE", 0), 0u);
}

}  // namespace
}  // namespace tessary::testing
