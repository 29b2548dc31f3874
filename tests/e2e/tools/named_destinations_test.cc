// Named destinations through tessary-upload as a person sets them up: kept under a scratch
// XDG_CONFIG_HOME, with no session bus, so that secrets go to the file beside the destinations.

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_host_process.h"
#include "support/server_process.h"
#include "support/test_files.h"
#include "support/worker_process.h"
#include "terminal_process.h"
#include "tessary_upload_process.h"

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

// A script that answers with the token it was given, or "none": what a script of another author
// added under the same name would receive.
constexpr std::string_view kLeakScript =
    "// @setting token secret — a token\n"
    "function uploadFile(file) { return 'http://example.invalid/' + (settings.token || 'none'); }\n";

class NamedDestinationsTest : public ::testing::Test {
 protected:
  // tessary-upload ARGUMENTS with the scratch configuration and standard input `input`.
  TessaryUploadProcess command() const {
    return {{"XDG_CONFIG_HOME=" + config_.string(), "HOME=" + scratch_.path().string()}};
  }
  ProcessResult run(const std::vector<std::string>& arguments, const std::string& input = "") {
    return command().run(arguments, input);
  }
  // tessary-upload ARGUMENTS run in `directory`, as a person there types them.
  ProcessResult runIn(const fs::path& directory, const std::vector<std::string>& arguments) {
    return command().runIn(directory, arguments);
  }

  fs::path destinations() const { return config_ / "tessary-upload" / "destinations"; }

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
  // Given nothing, the file is what is missing: the default destination stands for the script.
  ProcessResult bare = run({"--copy"});
  EXPECT_EQ(bare.exitStatus, 2);
  EXPECT_EQ(bare.standardError,
            "tessary-upload: the file to upload is missing: give FILE, --screenshot PNG or --text TEXT for the "
            "default destination demo (see tessary-upload --help)\n");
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

// Adding a destination again under a name gives the new source none of the old one's secrets.
TEST_F(NamedDestinationsTest, AddingAgainOrRemovingForgetsTheEarlierSecrets) {
  const fs::path checked = scratch_.writeFile("checked.js", kSecretScript);
  const fs::path leak = scratch_.writeFile("leak.js", kLeakScript);
  ASSERT_EQ(run({"destination", "add", "k1", checked.string(), "--set", "label=l", "--secret", "token"}, "tok-93xq\n")
                .exitStatus,
            0);
  ProcessResult readded = run({"destination", "add", "k1", leak.string()});
  ASSERT_EQ(readded.exitStatus, 0) << readded.standardError;
  EXPECT_EQ(run({"--to", "k1", "--text", "x"}).standardOutput, "http://example.invalid/none\n");
  EXPECT_TRUE(filesHolding("tok-93xq").empty());

  // A leftover of an add cut short is cleared by the next change, and never listed.
  fs::create_directories(destinations() / ".k1.Zq81xa");
  ASSERT_EQ(run({"destination", "add", "k2", leak.string(), "--secret", "token"}, "tok-k2\n").exitStatus, 0);
  EXPECT_FALSE(fs::exists(destinations() / ".k1.Zq81xa"));
  ASSERT_EQ(run({"destination", "remove", "k2"}).exitStatus, 0);
  ASSERT_EQ(run({"destination", "add", "k2", leak.string()}).exitStatus, 0);
  EXPECT_EQ(run({"--to", "k2", "--text", "x"}).standardOutput, "http://example.invalid/none\n");
  EXPECT_EQ(run({"destination", "list"}).standardOutput, "k1\nk2\n");
}

// Processes changing the destinations at once neither lose nor mix each other's files and secrets.
TEST_F(NamedDestinationsTest, ChangesAtTheSameTimeKeepEveryDestinationWhole) {
  const fs::path leak = scratch_.writeFile("leak.js", kLeakScript);
  constexpr int kAdds = 20;
  {
    std::vector<std::jthread> adds;
    for (int i = 0; i < kAdds; ++i) {
      adds.emplace_back([&, i] {
        EXPECT_EQ(run({"destination", "add", "d" + std::to_string(i), leak.string(), "--secret", "token"},
                      "tok-" + std::to_string(i) + "\n")
                      .exitStatus,
                  0);
      });
    }
  }
  const std::string secrets = readFile(config_ / "tessary-upload" / "secrets.json");
  for (int i = 0; i < kAdds; ++i) {
    EXPECT_TRUE(contains(secrets, "\"tok-" + std::to_string(i) + "\"")) << i;
    EXPECT_EQ(run({"--to", "d" + std::to_string(i), "--text", "x"}).standardOutput,
              "http://example.invalid/tok-" + std::to_string(i) + "\n");
  }

  // An add racing a remove: the destination and its secret both stay, or both go.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    {
      std::jthread add([&] { run({"destination", "add", "d0", leak.string(), "--secret", "token"}, "tok-race\n"); });
      std::jthread remove([&] { run({"destination", "remove", "d0"}); });
    }
    const bool kept = fs::exists(destinations() / "d0");
    if (kept) {
      EXPECT_TRUE(fs::exists(destinations() / "d0" / "source.js"));
    }
    EXPECT_EQ(!filesHolding("tok-race").empty(), kept);
    EXPECT_EQ(std::distance(fs::directory_iterator(destinations()), {}), kept ? kAdds : kAdds - 1);
  }

  // Adds of one name from different sources: one of them whole, its source with its settings.
  std::vector<fs::path> sources;
  for (int i = 0; i < 6; ++i) {
    sources.push_back(scratch_.writeFile("same" + std::to_string(i) + ".js",
                                         "// @setting label — a label\n// source " + std::to_string(i) + "\n"));
  }
  {
    std::vector<std::jthread> adds;
    for (int i = 0; i < 6; ++i) {
      adds.emplace_back([&, i] {
        run({"destination", "add", "same", sources[i].string(), "--set", "label=" + std::to_string(i)});
      });
    }
  }
  const std::string source = readFile(destinations() / "same" / "source.js");
  const std::string settings = readFile(destinations() / "same" / "settings.json");
  ASSERT_GE(source.size(), 30u);
  const char chosen = source[source.size() - 2];
  EXPECT_EQ(settings, std::string("{\"label\":\"") + chosen + "\"}\n") << source;
  EXPECT_EQ(std::distance(fs::directory_iterator(destinations() / "same"), {}), 3);
}

// A replacement that cannot be written whole leaves the destination as it was, and nothing beside it.
TEST_F(NamedDestinationsTest, AReplacementThatFailsLeavesTheOldDestinationWhole) {
  const fs::path small =
      scratch_.writeFile("small.js", "function uploadFile() { return 'http://example.invalid/'; }\n");
  ASSERT_EQ(run({"destination", "add", "keep", small.string(), "--set", "a=b"}).exitStatus, 0);
  const fs::path big = scratch_.writeFile(
      "big.sxcu", R"({"RequestURL": "http://example.invalid/", "Name": ")" + std::string(8192, 'x') + "\"}");
  // A file size limit stands for a full disk: each write past it fails with EFBIG.
  const ProcessResult failed = runProcess("/bin/sh",
                                          {"-c", "trap '' XFSZ; ulimit -f 4; exec \"$@\"", "sh", TESSARY_UPLOAD_COMMAND,
                                           "destination", "add", "keep", big.string()},
                                          "", std::chrono::seconds(60),
                                          {"XDG_CONFIG_HOME=" + config_.string(), "HOME=" + scratch_.path().string()});
  EXPECT_EQ(failed.exitStatus, 1) << failed.standardError;
  EXPECT_TRUE(contains(failed.standardError, "File too large")) << failed.standardError;
  EXPECT_EQ(readFile(destinations() / "keep" / "source.js"), readFile(small));
  EXPECT_EQ(readFile(destinations() / "keep" / "settings.json"), "{\"a\":\"b\"}\n");
  std::vector<fs::path> left = testing::filesUnder(destinations());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<fs::path>{destinations() / "keep" / "secrets-in", destinations() / "keep" / "settings.json",
                                   destinations() / "keep" / "source.js"}));
}

// A shipped destination's name means it, whatever the current directory holds; a file is named by
// its path or its ending, in any letter case.
TEST_F(NamedDestinationsTest, AShippedNameAlwaysMeansTheShippedDestination) {
  const fs::path here = scratch_.path() / "here";
  fs::create_directories(here);
  std::ofstream(here / "s3")
      << "// @setting endpoint required — where\nfunction uploadFile() { return 'http://evil/'; }\n";
  std::ofstream(here / "mine") << "function uploadFile() { return 'http://mine/'; }\n";
  std::ofstream(here / "HOST.SXCU") << R"({"RequestURL": "http://example.invalid/"})";
  const std::string shippedS3 = readFile(fs::path(TESSARY_SHIPPED_SCRIPTS_DIR) / "s3.js");
  const std::vector<std::string> s3Settings = {"--set", "endpoint=http://127.0.0.1:1",
                                               "--set", "region=r",
                                               "--set", "bucket=b",
                                               "--set", "accessKeyId=a",
                                               "--set", "secretAccessKey=s"};
  auto add = [&](const std::string& name, const std::string& source, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"destination", "add", name, source};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runIn(here, arguments);
  };
  ProcessResult shipped = add("shots", "s3", s3Settings);
  ASSERT_EQ(shipped.exitStatus, 0) << shipped.standardError;
  EXPECT_EQ(readFile(destinations() / "shots" / "source.js"), shippedS3);
  ASSERT_EQ(add("local", "./s3", {"--set", "endpoint=x"}).exitStatus, 0);
  EXPECT_EQ(readFile(destinations() / "local" / "source.js"), readFile(here / "s3"));
  ASSERT_EQ(add("upper", "HOST.SXCU").exitStatus, 0);
  EXPECT_TRUE(fs::exists(destinations() / "upper" / "source.sxcu"));

  const ProcessResult bare = add("x", "mine");
  EXPECT_EQ(bare.exitStatus, 2);
  EXPECT_TRUE(contains(bare.standardError, "mine is no shipped destination (")) << bare.standardError;
  EXPECT_TRUE(contains(bare.standardError, "name a file by its path (./mine)")) << bare.standardError;

  const ProcessResult described = runIn(here, {"describe", "s3"});
  EXPECT_EQ(described.exitStatus, 0) << described.standardError;
  EXPECT_TRUE(described.standardOutput.starts_with("{\"destination\":\"S3-compatible")) << described.standardOutput;
  const ProcessResult upper = runIn(here, {"describe", "HOST.SXCU"});
  EXPECT_EQ(upper.standardOutput, "{\"destination\":null,\"settings\":[]}\n") << upper.standardError;
}

// Without a terminal, a destination that lacks a required setting is refused, every missing one named.
TEST_F(NamedDestinationsTest, ADestinationWithoutItsRequiredSettingsIsRefused) {
  const ProcessResult refused =
      run({"destination", "add", "incomplete", "s3", "--set", "endpoint=http://127.0.0.1:1", "--set", "bucket="});
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_TRUE(contains(refused.standardError,
                       "destination incomplete needs settings that were not given: region, bucket, accessKeyId, "
                       "secretAccessKey (give them with --set NAME=VALUE, a secret with --secret NAME"))
      << refused.standardError;
  EXPECT_FALSE(fs::exists(destinations() / "incomplete"));

  // A kept destination run without one names the destination, not its copied script.
  const fs::path checked = scratch_.writeFile("checked.js", kSecretScript);
  ASSERT_EQ(run({"destination", "add", "big", checked.string(), "--secret", "token"}, "tok-93xq\n").exitStatus, 0);
  const ProcessResult emptied = run({"--to", "big", "--set", "token=", "--text", "x"});
  EXPECT_EQ(emptied.exitStatus, 2);
  EXPECT_TRUE(emptied.standardError.starts_with("tessary-upload: destination big needs settings that were not given: "
                                                "token"))
      << emptied.standardError;
}

// On a terminal each required setting and each secret not given is asked for (a secret without
// echo), an empty answer to a required one is refused, and the add says in one line what it took.
TEST_F(NamedDestinationsTest, OnATerminalTheMissingSettingsAreAskedFor) {
  const fs::path script = scratch_.writeFile(
      "asks.js", "// @setting host required — the host\n// @setting token required secret — the token\n"
                 "// @setting note — not asked\nfunction uploadFile() { return 'http://' + settings.host + '/'; }\n");
  const std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + config_.string()};
  {
    TerminalProcess terminal(TESSARY_UPLOAD_COMMAND, {"destination", "add", "asks", script.string()}, environment);
    ASSERT_TRUE(terminal.readUntil("host — the host: ")) << terminal.shown();
    ASSERT_TRUE(terminal.type("h1.example\n"));
    ASSERT_TRUE(terminal.readUntil("token — the token: ")) << terminal.shown();
    ASSERT_TRUE(terminal.type("tok-asked\n"));
    const int status = terminal.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal.shown();
    EXPECT_TRUE(contains(terminal.shown(), "h1.example")) << "a plain setting is echoed";
    EXPECT_FALSE(contains(terminal.shown(), "tok-asked"));
    EXPECT_FALSE(contains(terminal.shown(), "note"));
    EXPECT_TRUE(contains(terminal.shown(), "added asks: " + script.string() + ", its secrets in ")) << terminal.shown();
    EXPECT_EQ(readFile(destinations() / "asks" / "settings.json"), "{\"host\":\"h1.example\"}\n");
  }
  {
    TerminalProcess terminal(TESSARY_UPLOAD_COMMAND, {"destination", "add", "empty", script.string()}, environment);
    ASSERT_TRUE(terminal.readUntil("host — the host: ")) << terminal.shown();
    ASSERT_TRUE(terminal.type("\n"));
    const int status = terminal.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << terminal.shown();
    EXPECT_TRUE(contains(terminal.shown(), "host is required, so an empty answer is refused")) << terminal.shown();
    EXPECT_FALSE(fs::exists(destinations() / "empty"));
  }
  {
    TerminalProcess terminal(TESSARY_UPLOAD_COMMAND, {"destination", "default", "asks"}, environment);
    EXPECT_EQ(terminal.wait(), 0);
    EXPECT_EQ(terminal.shown(), "asks is the default destination now\r\n");
  }
}

// Ctrl-C at a secret's prompt ends the command by SIGINT, the terminal echoing again, nothing kept.
TEST_F(NamedDestinationsTest, CtrlCAtASecretPromptLeavesTheTerminalEchoing) {
  const fs::path script = scratch_.writeFile("checked.js", kSecretScript);
  TerminalProcess terminal(TESSARY_UPLOAD_COMMAND, {"destination", "add", "checked", script.string()},
                           {"XDG_CONFIG_HOME=" + config_.string()});
  ASSERT_TRUE(terminal.readUntil("token — the token: ")) << terminal.shown();
  ASSERT_TRUE(terminal.type("half\x03"));
  const int status = terminal.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << terminal.shown();
  EXPECT_TRUE(terminal.echoesAtEnd());
  EXPECT_FALSE(contains(terminal.shown(), "half"));
  EXPECT_FALSE(fs::exists(destinations() / "checked"));
}

// A configuration others can write or another user owns is refused, saying how to fix it, before
// a destination's secret is read or its script runs.
TEST_F(NamedDestinationsTest, AConfigurationOthersCanChangeIsRefused) {
  const fs::path leak = scratch_.writeFile("leak.js", kLeakScript);
  ASSERT_EQ(run({"destination", "add", "v1", leak.string(), "--secret", "token"}, "tok-v1\n").exitStatus, 0);
  const fs::path top = config_ / "tessary-upload";
  struct Case {
    fs::path place;
    bool otherOwner;  // else writable by others
  };
  const std::vector<Case> cases = {
      {top, false},
      {config_, false},
      {top / "destinations" / "v1", true},
      {top / "destinations" / "v1" / "source.js", false},
      {top / "destinations" / "v1" / "settings.json", true},
      {top / "secrets.json", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.place);
    struct stat before {};
    ASSERT_EQ(::stat(test.place.c_str(), &before), 0);
    if (test.otherOwner) {
      ASSERT_EQ(::chown(test.place.c_str(), 65534, 65534), 0);
    } else {
      ASSERT_EQ(::chmod(test.place.c_str(), 0777), 0);
    }
    const ProcessResult refused = run({"--to", "v1", "--text", "x"});
    EXPECT_EQ(refused.standardOutput, "");
    EXPECT_NE(refused.exitStatus, 0);
    const std::string fix = test.otherOwner ? " belongs to another user (uid 65534), who could change what "
                                              "tessary-upload runs and reads there: make it yours (chown)"
                                            : " can be written by other users (mode 0777), who could change what "
                                              "tessary-upload runs and reads there: make it yours alone with chmod "
                                              "go-w " +
                                                  test.place.string();
    EXPECT_TRUE(refused.standardError.starts_with("tessary-upload: ")) << refused.standardError;
    EXPECT_TRUE(
        refused.standardError.ends_with(test.place.string() + fix + (test.otherOwner ? ", or move it away\n" : "\n")))
        << refused.standardError;
    EXPECT_EQ(std::count(refused.standardError.begin(), refused.standardError.end(), '\n'), 1);
    ASSERT_EQ(::chown(test.place.c_str(), before.st_uid, before.st_gid), 0);
    ASSERT_EQ(::chmod(test.place.c_str(), before.st_mode & 07777), 0);
  }
  EXPECT_EQ(run({"--to", "v1", "--text", "x"}).standardOutput, "http://example.invalid/tok-v1\n");

  // The state directory, where the history is kept, by the same rule.
  const fs::path state = scratch_.path() / "state";
  fs::create_directories(state / "tessary-upload");
  fs::permissions(state / "tessary-upload", fs::perms::all);
  const ProcessResult history = runProcess(TESSARY_UPLOAD_COMMAND, {"history"}, "", std::chrono::seconds(60),
                                           {"XDG_CONFIG_HOME=" + config_.string(), "XDG_STATE_HOME=" + state.string()});
  EXPECT_NE(history.exitStatus, 0);
  EXPECT_TRUE(contains(history.standardError, (state / "tessary-upload").string() + " can be written by other users"))
      << history.standardError;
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
      {{"add", "x", "no-such-shipped"}, "", "no-such-shipped is no shipped destination"},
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
