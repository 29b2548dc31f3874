#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>

#include "files/file_lock.h"
#include "files/private_file.h"
#include "files/user_config.h"
#include "files/user_directories.h"
#include "support/test_files.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

class UserFilesTest : public ::testing::Test {
 protected:
  testing::ScratchDirectory scratch_;
  fs::path config_ = scratch_.path() / "config" / "tessary-upload";
};

// A private file replaces what was there whole, is the owner's alone, and leaves no temporary file.
TEST_F(UserFilesTest, PrivateFilesAreWrittenWholeInPrivateDirectories) {
  const fs::path file = config_ / "deep" / "file";
  ASSERT_TRUE(writePrivateFile(file, "a longer first content").ok());
  ASSERT_TRUE(writePrivateFile(file, "second").ok());
  EXPECT_EQ(testing::readFile(file), "second");
  EXPECT_EQ(testing::permissionsOf(file), 0600);
  EXPECT_EQ(testing::permissionsOf(config_ / "deep"), 0700);
  EXPECT_EQ(testing::permissionsOf(config_), 0700);
  EXPECT_EQ(testing::filesUnder(config_), std::vector<fs::path>{file});
}

// A lock file is a regular file: a link or a FIFO in its place is refused at once.
TEST_F(UserFilesTest, ALockFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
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
TEST_F(UserFilesTest, ASharedStickyDirectoryIsAcceptedOnlyAboveThePlace) {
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

// The configuration and the state directories each follow their XDG variable, when it is absolute.
TEST_F(UserFilesTest, DirectoriesFollowTheirXdgVariables) {
  struct Case {
    const char* variable;
    Result<fs::path> (*directory)();
    fs::path underHome;
  };
  for (const Case& each : {Case{"XDG_CONFIG_HOME", configDirectory, ".config"},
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

// config.json's switches, read once: notify off and history on when missing; a switch of the
// wrong type spoils itself alone, a file that is no object (or others can write) both.
TEST_F(UserFilesTest, ReadsTheSwitchesOfConfigJson) {
  struct Case {
    const char* document;                 // none: no config.json
    std::optional<bool> notify, history;  // none: refused
    const char* refusedFor;               // a part of the sentence of each refusal
  };
  const Case cases[] = {
      {nullptr, false, true, ""},
      {"{}", false, true, ""},
      {"{\"notify\": true, \"history\": false}", true, false, ""},
      {"{\"history\": \"no\", \"notify\": true}", true, std::nullopt, "\"history\" in "},
      {"{\"notify\": 1}", std::nullopt, true, "\"notify\" in "},
      {"[true]", std::nullopt, std::nullopt, "is no JSON object"},
      {"{\"notify\": tru", std::nullopt, std::nullopt, "is no JSON object"},
  };
  for (const Case& each : cases) {
    fs::remove(config_ / "config.json");
    if (each.document) {
      ASSERT_TRUE(writePrivateFile(config_ / "config.json", each.document).ok());
    }
    const UserConfig config = UserConfig::read(config_);
    for (const auto& [read, expected] : {std::pair{&config.notify, each.notify}, {&config.history, each.history}}) {
      if (expected) {
        ASSERT_TRUE(read->ok()) << each.document << ": " << read->status().message();
        EXPECT_EQ(**read, *expected) << each.document;
      } else {
        ASSERT_FALSE(read->ok()) << each.document;
        EXPECT_EQ(read->status().code(), StatusCode::invalidArgument);
        EXPECT_TRUE(testing::contains(read->status().message(), each.refusedFor)) << read->status().message();
      }
    }
  }
  ASSERT_TRUE(writePrivateFile(config_ / "config.json", "{\"notify\": true}").ok());
  fs::permissions(config_ / "config.json", fs::perms::others_write, fs::perm_options::add);
  const UserConfig unsafe = UserConfig::read(config_);
  EXPECT_TRUE(testing::contains(unsafe.notify.status().message(), "can be written by other users"));
  EXPECT_TRUE(testing::contains(unsafe.history.status().message(), "can be written by other users"));
}

}  // namespace
}  // namespace tessary
