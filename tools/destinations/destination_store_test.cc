#include "destinations/destination_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "destinations/resume_store.h"
#include "destinations/secret_store.h"
#include "support/test_files.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Each file in the directory, below it too.
std::vector<fs::path> filesUnder(const fs::path& directory) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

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
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(modeOf(config_ / "deep"), 0700);
  EXPECT_EQ(modeOf(config_), 0700);
  EXPECT_EQ(filesUnder(config_), std::vector<fs::path>{file});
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
  EXPECT_EQ(modeOf(loaded->source), 0600);
  EXPECT_EQ(modeOf(config_ / "destinations" / "host"), 0700);

  ASSERT_TRUE(store_.add("host", true, "{}", {}).ok());
  ASSERT_TRUE(store_.add("other", false, "", {}).ok());
  EXPECT_EQ(store_.load("host")->source.filename(), "source.sxcu");
  EXPECT_EQ(filesUnder(config_ / "destinations" / "host").size(), 2u);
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

// What an upload keeps is found again for the same destination and file only, is the owner's alone,
// and goes when forgotten; a file changed since is another upload.
TEST_F(DestinationStoreTest, ResumeStoreKeepsEachUploadApart) {
  const fs::path file = scratch_.writeFile("shot.png", "1234");
  const ResumeStore resumes(scratch_.path() / "state");
  const ResumableUpload upload = *resumableUpload("destination tus", file);
  ASSERT_TRUE(resumes.save(upload, {{"location", "https://tus.example.test/files/1"}}).ok());
  EXPECT_EQ(resumes.load(upload),
            (std::map<std::string, std::string>{{"location", "https://tus.example.test/files/1"}}));
  EXPECT_EQ(modeOf(resumes.fileOf(upload)), 0600);
  EXPECT_EQ(resumes.fileOf(upload).parent_path(), scratch_.path() / "state" / "resume");

  EXPECT_EQ(resumes.load(*resumableUpload("script /elsewhere/tus.js", file)), std::nullopt);
  ResumableUpload changed = upload;
  changed.modifiedNanoseconds += 1;
  EXPECT_EQ(resumes.load(changed), std::nullopt);
  changed = upload;
  changed.size += 1;
  EXPECT_EQ(resumes.load(changed), std::nullopt);

  ASSERT_TRUE(resumes.forget(upload).ok());
  EXPECT_EQ(resumes.load(upload), std::nullopt);
  EXPECT_TRUE(resumes.forget(upload).ok()) << "forgetting nothing kept is no failure";
  EXPECT_EQ(filesUnder(scratch_.path() / "state"), std::vector<fs::path>{});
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
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(modeOf(config_), 0700);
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
