#include "history/resume_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using Kept = std::optional<std::map<std::string, std::string>>;

// What is kept for `upload`; a failure to read counts as a test failure.
Kept keptFor(const ResumeStore& resumes, const ResumableUpload& upload) {
  auto kept = resumes.load(upload);
  EXPECT_TRUE(kept.ok()) << kept.status().message();
  return kept.ok() ? *kept : Kept();
}

// What an upload keeps is found again for the same destination and file only, is the owner's alone,
// and goes when forgotten; a file changed since is another upload.
TEST(ResumeStore, KeepsEachUploadApart) {
  testing::ScratchDirectory scratch_;
  const fs::path file = scratch_.writeFile("shot.png", "1234");
  const ResumeStore resumes(scratch_.path() / "state");
  const ResumableUpload upload = *resumableUpload("destination tus", file);
  ASSERT_TRUE(resumes.save(upload, {{"location", "https://tus.example.test/files/1"}}).ok());
  EXPECT_EQ(keptFor(resumes, upload), (Kept{{{"location", "https://tus.example.test/files/1"}}}));
  EXPECT_EQ(testing::permissionsOf(resumes.fileOf(upload)), 0600);
  EXPECT_EQ(resumes.fileOf(upload).parent_path(), scratch_.path() / "state" / "resume");

  EXPECT_EQ(keptFor(resumes, *resumableUpload("script /elsewhere/tus.js", file)), std::nullopt);
  ResumableUpload changed = upload;
  changed.modifiedNanoseconds += 1;
  EXPECT_EQ(keptFor(resumes, changed), std::nullopt);
  changed = upload;
  changed.size += 1;
  EXPECT_EQ(keptFor(resumes, changed), std::nullopt);
  // Another file of the same size and time, as cp -p makes, keeps a record of its own.
  changed = upload;
  changed.file = scratch_.path() / "copy.png";
  EXPECT_EQ(keptFor(resumes, changed), std::nullopt);
  ASSERT_TRUE(resumes.save(changed, {{"location", "https://tus.example.test/files/2"}}).ok());
  EXPECT_EQ(keptFor(resumes, upload), (Kept{{{"location", "https://tus.example.test/files/1"}}}));
  ASSERT_TRUE(resumes.forget(changed).ok());

  ASSERT_TRUE(resumes.forget(upload).ok());
  EXPECT_EQ(keptFor(resumes, upload), std::nullopt);
  EXPECT_TRUE(resumes.forget(upload).ok()) << "forgetting nothing kept is no failure";
  EXPECT_EQ(testing::filesUnder(scratch_.path() / "state"), std::vector<fs::path>{});
}

// A record of an earlier version, the object of strings alone, still resumes its upload.
TEST(ResumeStore, ReadsARecordOfAnEarlierVersion) {
  testing::ScratchDirectory scratch_;
  const ResumeStore resumes(scratch_.path() / "state");
  const ResumableUpload upload = *resumableUpload("destination tus", scratch_.writeFile("shot.png", "1234"));
  fs::create_directories(resumes.fileOf(upload).parent_path());
  std::ofstream(resumes.fileOf(upload)) << R"({"location":"https://tus.example.test/files/1"})"
                                        << "\n";
  EXPECT_EQ(keptFor(resumes, upload), (Kept{{{"location", "https://tus.example.test/files/1"}}}));
}

// Records that can no longer resume anything go: their file removed or changed, or left for longer
// than the store keeps any. A record still good, and an earlier version's record not yet that old,
// stay.
TEST(ResumeStore, RemovesTheRecordsThatCanNoLongerResume) {
  testing::ScratchDirectory scratch_;
  const ResumeStore resumes(scratch_.path() / "state");
  auto saved = [&](const std::string& name) {
    const ResumableUpload upload = *resumableUpload("destination tus", scratch_.writeFile(name, "1234"));
    EXPECT_TRUE(resumes.save(upload, {{"location", "https://tus.example.test/" + name}}).ok());
    return upload;
  };
  const ResumableUpload good = saved("good.bin");
  const ResumableUpload notUtf8 = saved("caf\xe9.bin");
  const ResumableUpload removed = saved("removed.bin");
  const ResumableUpload changed = saved("changed.bin");
  const ResumableUpload old = saved("old.bin");
  fs::remove(removed.file);
  std::ofstream(changed.file, std::ios::app) << "5";
  const fs::path earlierVersion = resumes.fileOf(good).parent_path() / "earlier.json";
  std::ofstream(earlierVersion) << R"({"location":"https://tus.example.test/x"})"
                                << "\n";
  const fs::path leftover = resumes.fileOf(good).string() + ".Ab12Cd";
  std::ofstream(leftover) << "{";
  const auto now = fs::file_time_type::clock::now();
  const auto longAgo = now - ResumeStore::kLongestKept - std::chrono::minutes(1);
  fs::last_write_time(resumes.fileOf(old), longAgo);
  fs::last_write_time(leftover, longAgo);

  resumes.removeStale(now);
  EXPECT_NE(keptFor(resumes, good), std::nullopt);
  EXPECT_NE(keptFor(resumes, notUtf8), std::nullopt) << "a path that is not UTF-8";
  EXPECT_TRUE(fs::exists(earlierVersion));
  for (const fs::path& gone : {resumes.fileOf(removed), resumes.fileOf(changed), resumes.fileOf(old), leftover}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  resumes.removeStale(now + ResumeStore::kLongestKept + std::chrono::minutes(1));
  EXPECT_FALSE(fs::exists(earlierVersion));
  EXPECT_FALSE(fs::exists(resumes.fileOf(good)));
}

// A record that is a link or a FIFO is refused, not followed nor waited on, and left in place.
TEST(ResumeStore, RefusesARecordThatIsNoRegularFile) {
  testing::ScratchDirectory scratch_;
  const ResumeStore resumes(scratch_.path() / "state");
  const fs::path target = scratch_.writeFile("elsewhere.json", R"({"location":"https://tus.example.test/1"})");
  const ResumableUpload linked = *resumableUpload("destination a", scratch_.writeFile("a.bin", "1"));
  const ResumableUpload piped = *resumableUpload("destination b", scratch_.writeFile("b.bin", "1"));
  fs::create_directories(resumes.fileOf(linked).parent_path());
  fs::create_symlink(target, resumes.fileOf(linked));
  ASSERT_EQ(mkfifo(resumes.fileOf(piped).c_str(), 0600), 0);
  for (const auto& [upload, kind] : {std::pair{linked, "a symbolic link"}, std::pair{piped, "a FIFO"}}) {
    auto kept = resumes.load(upload);
    ASSERT_FALSE(kept.ok()) << kind;
    EXPECT_EQ(kept.status().message(), resumes.fileOf(upload).string() + " is " + kind +
                                           ", not a regular file, so tessary-upload does not use it: remove it or "
                                           "move it away");
  }
  resumes.removeStale();
  EXPECT_TRUE(fs::is_symlink(resumes.fileOf(linked)));
  EXPECT_TRUE(fs::is_fifo(resumes.fileOf(piped)));
}

}  // namespace
}  // namespace tessary
