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
