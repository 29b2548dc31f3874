/*
 * Runs the store and the secret vaults against real files in a scratch directory, checking results
 * through the public calls as well as the files and permissions left on disk. The store tests
 * follow a destination through staging, replacing, choosing as default and removal. The vault
 * tests store secrets, open the file anew and look them up, then check that forgetting one
 * destination spares another. The last test alters the process's environment and restores it at
 * its end.
 */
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
  // Members are initialised in this order, so scratch_ must come before config_, and config_
  // before store_. Neither directory under the scratch one exists yet, so the code under test has
  // to make them.
  fs::path config_ = scratch_.path() / "config" / "tessary-upload";
  DestinationStore store_{config_};
};

// A staged destination is seen by no one until it is installed; dropped, it leaves the old one.
TEST_F(DestinationStoreTest, AStagedDestinationReplacesTheOldOneOnlyWhenInstalled) {
  ASSERT_TRUE(store_.add("host", false, "old", {{"a", "1"}}, false, SecretsPlace::keyring).ok());
  {
    // Goes out of scope without install(), so its destructor has to remove the staged folder.
    auto staged = store_.stage("host", true, "{}", {{"a", "2"}});
    ASSERT_TRUE(staged.ok()) << staged.status().message();
    EXPECT_EQ(testing::readFile(store_.load("host")->source), "old");
  }
  EXPECT_EQ(store_.load("host")->secretsIn, SecretsPlace::keyring);
  // The three are source.js, settings.json and secrets-in; without notify, shaping or following
  // destinations there is no options.json.
  EXPECT_EQ(testing::filesUnder(config_ / "destinations").size(), 3u) << "the dropped one left files";
  auto staged = store_.stage("host", true, "{}", {{"a", "2"}}, false, SecretsPlace::file);
  ASSERT_TRUE(staged.ok() && staged->install().ok());
  auto loaded = store_.load("host");
  EXPECT_EQ(loaded->source.filename(), "source.sxcu");
  EXPECT_EQ(loaded->settings.at("a"), "2");
  EXPECT_EQ(loaded->secretsIn, SecretsPlace::file);
  // Still three: the old source.js went with its folder, and nothing was left under a dot name.
  EXPECT_EQ(testing::filesUnder(config_ / "destinations").size(), 3u);
}

TEST_F(DestinationStoreTest, RefusesNamesThatAreNoFileName) {
  for (const std::string& name :
       std::vector<std::string>{"", "a/b", "..", ".", ".hidden", "../up", "with space", std::string(65, 'a')}) {
    // The last name above has 65 characters, one past the limit; the 64 in the accepted list below
    // are the most allowed.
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
  // The quote and the newline in "q" must be escaped in settings.json, so reading them back equal
  // tests both writer and decoder.
  ASSERT_TRUE(store_.add("host", false, "function uploadFile() {}", {{"endpoint", "http://x/"}, {"q", "\"\n"}}).ok());
  auto loaded = store_.load("host");
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_EQ(loaded->source.filename(), "source.js");
  EXPECT_EQ(testing::readFile(loaded->source), "function uploadFile() {}");
  EXPECT_EQ(loaded->settings, (std::map<std::string, std::string>{{"endpoint", "http://x/"}, {"q", "\"\n"}}));
  EXPECT_EQ(testing::permissionsOf(loaded->source), 0600);
  EXPECT_EQ(testing::permissionsOf(config_ / "destinations" / "host"), 0700);

  ASSERT_TRUE(store_.add("host", true, "{}", {}).ok());
  // An empty source is accepted: load() asks for a regular file, not for content, so "other" is
  // listed below.
  ASSERT_TRUE(store_.add("other", false, "", {}).ok());
  EXPECT_EQ(store_.load("host")->source.filename(), "source.sxcu");
  // source.sxcu, settings.json and secrets-in: no stale source.js beside them.
  EXPECT_EQ(testing::filesUnder(config_ / "destinations" / "host").size(), 3u);
  EXPECT_EQ(*store_.list(), (std::vector<std::string>{"host", "other"}));

  EXPECT_FALSE(store_.defaultName());
  // setDefault() loads the destination first, so a name without one is refused and no default is
  // written.
  EXPECT_FALSE(store_.setDefault("missing").ok());
  ASSERT_TRUE(store_.setDefault("host").ok());
  EXPECT_EQ(store_.defaultName(), "host");
  ASSERT_TRUE(store_.remove("host").ok());
  EXPECT_FALSE(store_.load("host").ok());
  // Removing the default leaves none; "other" does not take its place.
  EXPECT_FALSE(store_.defaultName());
  EXPECT_FALSE(store_.remove("host").ok());
  EXPECT_EQ(*store_.list(), std::vector<std::string>{"other"});
}

// Secrets of one destination are kept apart from another's, read back after the store is made
// again from the file, and forgotten together.
TEST_F(DestinationStoreTest, FileVaultKeepsSecretsPerDestination) {
  const fs::path file = config_ / "secrets.json";
  {
    auto secrets = fileVault(file);
    EXPECT_EQ(secrets->where(), file.string());
    EXPECT_FALSE(secrets->lookup("a", "key")->has_value());
    ASSERT_TRUE(secrets->store("a", "key", "first").ok());
    // Storing under the same key replaces the first value, and the quote and newline test the
    // file's escaping.
    ASSERT_TRUE(secrets->store("a", "key", "s\"e\ncret").ok());
    ASSERT_TRUE(secrets->store("a", "other", "2").ok());
    ASSERT_TRUE(secrets->store("b", "key", "b's").ok());
  }
  EXPECT_EQ(testing::permissionsOf(file), 0600);
  EXPECT_EQ(testing::permissionsOf(config_), 0700);
  // A new vault on the same path, so what it finds has to come from the file.
  auto secrets = fileVault(file);
  EXPECT_EQ(secrets->lookup("a", "key")->value_or(""), "s\"e\ncret");
  EXPECT_EQ(secrets->lookup("b", "key")->value_or(""), "b's");
  ASSERT_TRUE(secrets->removeAll("a").ok());
  EXPECT_FALSE(secrets->lookup("a", "key")->has_value());
  EXPECT_FALSE(secrets->lookup("a", "other")->has_value());
  EXPECT_EQ(secrets->lookup("b", "key")->value_or(""), "b's");
  // "cret" is the part of the removed secret after its newline. It reads the same however the
  // newline is escaped, so the search would find it if the value were still in the file.
  EXPECT_EQ(testing::readFile(file).find("cret"), std::string::npos);

  testing::ScratchDirectory other;
  // Well-formed JSON of the wrong shape: a destination's entry must be an object, and a string
  // there is an error, not a missing secret.
  auto broken = fileVault(other.writeFile("secrets.json", "{\"a\": \"not an object\"}"));
  EXPECT_EQ(broken->lookup("a", "key").status().code(), StatusCode::invalidArgument);
}

// With no keyring answering, new secrets go to the file, and each destination's are read only where
// its add kept them: one recorded as keeping none, or keeping them in the keyring, never gets what
// the file holds under its name.
TEST_F(DestinationStoreTest, SecretStoreReadsSecretsOnlyWhereTheyWereKept) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied before setenv(), which may invalidate the text getenv() returned. Afterwards `saved`
  // serves only to tell whether the variable was set.
  const std::string kept = saved ? saved : "";
  // Points the session bus at a socket that does not exist, so that the test runs the same on a
  // machine with a working keyring.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (scratch_.path() / "no-bus").string()).c_str(), 1);
  SecretStore secrets(store_);
  EXPECT_EQ(secrets.openKeyring().code(), StatusCode::ioError);
  EXPECT_EQ(secrets.placeFor(false), SecretsPlace::none);
  ASSERT_EQ(secrets.placeFor(true), SecretsPlace::file);
  EXPECT_EQ(secrets.where(SecretsPlace::file), store_.secretsFile().string());
  ASSERT_TRUE(secrets.keep("host", SecretsPlace::file, {{"token", "t0k"}}).ok());
  ASSERT_TRUE(secrets.keep("other", SecretsPlace::file, {{"token", "other's"}}).ok());
  // A place that cannot be reached is an error; the secret is not put in the file instead.
  EXPECT_FALSE(secrets.keep("host", SecretsPlace::keyring, {{"token", "x"}}).ok());

  struct Case {
    SecretsPlace place;
    const char* setting;
    bool requireKeyring;
    std::optional<std::string> value;  // none: none kept
    bool refused = false;
  };
  // The file holds "token" for "host", so the `none` row shows that the file is not consulted. An
  // unrecorded place does use the file: "token" is found there even when the keyring is required.
  // When "missing" is not found, the result is no value, or a refusal if the keyring is required,
  // since it could not be asked.
  const Case cases[] = {
      {SecretsPlace::file, "token", false, "t0k"},
      {SecretsPlace::file, "missing", false, std::nullopt},
      {SecretsPlace::none, "token", false, std::nullopt},
      {SecretsPlace::keyring, "token", false, std::nullopt, true},
      {SecretsPlace::unrecorded, "token", true, "t0k"},
      {SecretsPlace::unrecorded, "missing", false, std::nullopt},
      {SecretsPlace::unrecorded, "missing", true, std::nullopt, true},
  };
  for (const Case& each : cases) {
    // The values follow the order of StoredDestination's members, with the place fifth; a new
    // member in the struct has to be fitted in here and below.
    StoredDestination destination{"host", {}, {}, false, each.place, {}, {}};
    auto value = secrets.lookup(destination, each.setting, each.requireKeyring);
    SCOPED_TRACE(std::to_string(static_cast<int>(each.place)) + " " + each.setting);
    if (each.refused) {
      ASSERT_FALSE(value.ok());
      EXPECT_TRUE(testing::contains(value.status().message(), "kept in the keyring, and no keyring answered"));
    } else {
      ASSERT_TRUE(value.ok()) << value.status().message();
      EXPECT_EQ(*value, each.value);
    }
  }

  ASSERT_TRUE(secrets.forget("host").ok());
  StoredDestination host{"host", {}, {}, false, SecretsPlace::file, {}, {}};
  StoredDestination other{"other", {}, {}, false, SecretsPlace::file, {}, {}};
  EXPECT_FALSE(secrets.lookup(host, "token")->has_value());
  EXPECT_EQ(secrets.lookup(other, "token")->value_or(""), "other's");
  // Other tests in this process see the same environment, so a variable that was unset is unset
  // again, not left empty.
  saved ? setenv("DBUS_SESSION_BUS_ADDRESS", kept.c_str(), 1) : unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace tessary
