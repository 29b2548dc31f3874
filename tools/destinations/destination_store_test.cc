#include "destinations/destination_store.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>

#include "destinations/secret_store.h"
#include "support/test_files.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

class DestinationStoreTest : public ::testing::Test {
 protected:
  testing::ScratchDirectory scratch_;
  fs::path config_ = scratch_.path() / "config" / "tessary-upload";
  DestinationStore store_{config_};
};

// A private file replaces what was there whole, is the owner's alone, and leaves no temporary file.
TEST_F(DestinationStoreTest, PrivateFilesAreWrittenWholeInPrivateDirectories) {
  const fs::path file = config_ / "deep" / "file";
  ASSERT_TRUE(writePrivateFile(file, "a longer first content").ok());
  ASSERT_TRUE(writePrivateFile(file, "second").ok());
  EXPECT_EQ(testing::readFile(file), "second");
  EXPECT_EQ(testing::permissionsOf(file), 0600);
  EXPECT_EQ(testing::permissionsOf(config_ / "deep"), 0700);
  EXPECT_EQ(testing::permissionsOf(config_), 0700);
  EXPECT_EQ(testing::filesUnder(config_), std::vector<fs::path>{file});
}

// A staged destination is seen by no one until it is installed; dropped, it leaves the old one.
TEST_F(DestinationStoreTest, AStagedDestinationReplacesTheOldOneOnlyWhenInstalled) {
  ASSERT_TRUE(store_.add("host", false, "old", {{"a", "1"}}, false, SecretsPlace::keyring).ok());
  {
    auto staged = store_.stage("host", true, "{}", {{"a", "2"}});
    ASSERT_TRUE(staged.ok()) << staged.status().message();
    EXPECT_EQ(testing::readFile(store_.load("host")->source), "old");
  }
  EXPECT_EQ(store_.load("host")->secretsIn, SecretsPlace::keyring);
  EXPECT_EQ(testing::filesUnder(config_ / "destinations").size(), 3u) << "the dropped one left files";
  auto staged = store_.stage("host", true, "{}", {{"a", "2"}}, false, SecretsPlace::file);
  ASSERT_TRUE(staged.ok() && staged->install().ok());
  auto loaded = store_.load("host");
  EXPECT_EQ(loaded->source.filename(), "source.sxcu");
  EXPECT_EQ(loaded->settings.at("a"), "2");
  EXPECT_EQ(loaded->secretsIn, SecretsPlace::file);
  EXPECT_EQ(testing::filesUnder(config_ / "destinations").size(), 3u);
}

// A lock file is a regular file: a link or a FIFO in its place is refused at once.
TEST_F(DestinationStoreTest, ALockFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
  fs::create_directories(scratch_.path() / "locks");
  const fs::path link = scratch_.path() / "locks" / "link.lock";
  const fs::path fifo = scratch_.path() / "locks" / "fifo.lock";
  fs::create_symlink(scratch_.path() / "elsewhere", link);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& file : {link, fifo}) {
    auto lock = FileLock::take(file, LOCK_EX);
    ASSERT_FALSE(lock.ok()) << file;
    EXPECT_EQ(lock.status().code(), StatusCode::invalidArgument);
    EXPECT_TRUE(lock.status().message().starts_with(file.string() + " is ")) << lock.status().message();
  }
  EXPECT_FALSE(fs::exists(scratch_.path() / "elsewhere"));
  EXPECT_TRUE(FileLock::take(scratch_.path() / "locks" / "plain.lock", LOCK_SH).ok());
}

// Sticky directories such as /tmp may sit above a private place; the place itself may not be one.
TEST_F(DestinationStoreTest, ASharedStickyDirectoryIsAcceptedOnlyAboveThePlace) {
  const fs::path shared = scratch_.path() / "shared";
  fs::create_directories(shared / "mine");
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  EXPECT_TRUE(checkPrivatePlace(shared / "mine").ok());
  EXPECT_TRUE(checkPrivatePlace(shared / "not-made-yet" / "deeper").ok());
  EXPECT_EQ(checkPrivatePlace(shared).code(), StatusCode::invalidArgument);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_write);
  const Status refused = checkPrivatePlace(shared / "mine");
  EXPECT_EQ(refused.message(), shared.string() +
                                   " can be written by other users (mode 0720), who could change what "
                                   "tessary-upload runs and reads there: make it yours alone with chmod "
                                   "go-w " +
                                   shared.string());
}

TEST_F(DestinationStoreTest, RefusesNamesThatAreNoFileName) {
  for (const std::string& name :
       std::vector<std::string>{"", "a/b", "..", ".", ".hidden", "../up", "with space", std::string(65, 'a')}) {
    EXPECT_EQ(checkDestinationName(name).code(), StatusCode::invalidArgument) << name;
    EXPECT_FALSE(store_.add(name, false, "x", {}).ok()) << name;
  }
  for (const std::string& name : std::vector<std::string>{"s3", "demo-host", "my_host.2", std::string(64, 'a')}) {
    EXPECT_TRUE(checkDestinationName(name).ok()) << name;
  }
  EXPECT_FALSE(fs::exists(config_ / "destinations" / "up"));
}

// A destination reads back as added; replacing it with another kind of source leaves one source.
TEST_F(DestinationStoreTest, KeepsListsReplacesAndRemovesDestinations) {
  ASSERT_TRUE(store_.add("host", false, "function uploadFile() {}", {{"endpoint", "http://x/"}, {"q", "\"\n"}}).ok());
  auto loaded = store_.load("host");
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_EQ(loaded->source.filename(), "source.js");
  EXPECT_EQ(testing::readFile(loaded->source), "function uploadFile() {}");
  EXPECT_EQ(loaded->settings, (std::map<std::string, std::string>{{"endpoint", "http://x/"}, {"q", "\"\n"}}));
  EXPECT_EQ(testing::permissionsOf(loaded->source), 0600);
  EXPECT_EQ(testing::permissionsOf(config_ / "destinations" / "host"), 0700);

  ASSERT_TRUE(store_.add("host", true, "{}", {}).ok());
  ASSERT_TRUE(store_.add("other", false, "", {}).ok());
  EXPECT_EQ(store_.load("host")->source.filename(), "source.sxcu");
  // source.sxcu, settings.json and secrets-in: no stale source.js beside them.
  EXPECT_EQ(testing::filesUnder(config_ / "destinations" / "host").size(), 3u);
  EXPECT_EQ(*store_.list(), (std::vector<std::string>{"host", "other"}));

  EXPECT_FALSE(store_.defaultName());
  EXPECT_FALSE(store_.setDefault("missing").ok());
  ASSERT_TRUE(store_.setDefault("host").ok());
  EXPECT_EQ(store_.defaultName(), "host");
  ASSERT_TRUE(store_.remove("host").ok());
  EXPECT_FALSE(store_.load("host").ok());
  EXPECT_FALSE(store_.defaultName());
  EXPECT_FALSE(store_.remove("host").ok());
  EXPECT_EQ(*store_.list(), std::vector<std::string>{"other"});
}

// The configuration and the state directories each follow their XDG variable, when it is absolute.
TEST_F(DestinationStoreTest, DirectoriesFollowTheirXdgVariables) {
  struct Case {
    const char* variable;
    Result<fs::path> (*directory)();
    fs::path underHome;
  };
  for (const Case& each : {Case{"XDG_CONFIG_HOME", destinationsConfigDirectory, ".config"},
                           Case{"XDG_STATE_HOME", stateDirectory, fs::path(".local") / "state"}}) {
    const char* saved = std::getenv(each.variable);
    const std::string kept = saved ? saved : "";
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv(each.variable, "/somewhere", 1);
    EXPECT_EQ(*each.directory(), fs::path("/somewhere/tessary-upload")) << each.variable;
    setenv(each.variable, "relative", 1);  // not absolute: ignored, as the XDG base directories have it
    setenv("HOME", scratch_.path().c_str(), 1);
    EXPECT_EQ(*each.directory(), scratch_.path() / each.underHome / "tessary-upload") << each.variable;
    saved ? setenv(each.variable, kept.c_str(), 1) : unsetenv(each.variable);
    setenv("HOME", home.c_str(), 1);
  }
}

// config.json's switches: notify off and history on when missing, a wrong type refused by name.
TEST_F(DestinationStoreTest, ReadsTheGlobalSwitches) {
  EXPECT_FALSE(*store_.notifyByDefault());
  EXPECT_TRUE(*store_.historyByDefault());
  ASSERT_TRUE(writePrivateFile(config_ / "config.json", "{\"notify\": true, \"history\": false}").ok());
  EXPECT_TRUE(*store_.notifyByDefault());
  EXPECT_FALSE(*store_.historyByDefault());
  ASSERT_TRUE(writePrivateFile(config_ / "config.json", "{\"history\": \"no\"}").ok());
  EXPECT_EQ(store_.historyByDefault().status().code(), StatusCode::invalidArgument);
  EXPECT_TRUE(testing::contains(store_.historyByDefault().status().message(), "\"history\""));
  EXPECT_FALSE(*store_.notifyByDefault());
}

// Secrets of one destination are kept apart from another's, read back after the store is made
// again from the file, and forgotten together.
TEST_F(DestinationStoreTest, FileSecretStoreKeepsSecretsPerDestination) {
  const fs::path file = config_ / "secrets.json";
  {
    auto secrets = fileSecretStore(file);
    EXPECT_EQ(secrets->where(), file.string());
    EXPECT_FALSE(secrets->lookup("a", "key")->has_value());
    ASSERT_TRUE(secrets->store("a", "key", "first").ok());
    ASSERT_TRUE(secrets->store("a", "key", "s\"e\ncret").ok());
    ASSERT_TRUE(secrets->store("a", "other", "2").ok());
    ASSERT_TRUE(secrets->store("b", "key", "b's").ok());
  }
  EXPECT_EQ(testing::permissionsOf(file), 0600);
  EXPECT_EQ(testing::permissionsOf(config_), 0700);
  auto secrets = fileSecretStore(file);
  EXPECT_EQ(secrets->lookup("a", "key")->value_or(""), "s\"e\ncret");
  EXPECT_EQ(secrets->lookup("b", "key")->value_or(""), "b's");
  ASSERT_TRUE(secrets->removeAll("a").ok());
  EXPECT_FALSE(secrets->lookup("a", "key")->has_value());
  EXPECT_FALSE(secrets->lookup("a", "other")->has_value());
  EXPECT_EQ(secrets->lookup("b", "key")->value_or(""), "b's");
  EXPECT_EQ(testing::readFile(file).find("cret"), std::string::npos);

  testing::ScratchDirectory other;
  auto broken = fileSecretStore(other.writeFile("secrets.json", "{\"a\": \"not an object\"}"));
  EXPECT_EQ(broken->lookup("a", "key").status().code(), StatusCode::invalidArgument);
}

}  // namespace
}  // namespace tessary
