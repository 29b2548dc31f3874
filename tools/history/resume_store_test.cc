#include "history/resume_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// What an upload keeps is found again for the same destination and file only, is the owner's alone,
// and goes when forgotten; a file changed since is another upload.
TEST(ResumeStore, KeepsEachUploadApart) {
  testing::ScratchDirectory scratch_;
  const fs::path file = scratch_.writeFile("shot.png", "1234");
  const ResumeStore resumes(scratch_.path() / "state");
  const ResumableUpload upload = *resumableUpload("destination tus", file);
  ASSERT_TRUE(resumes.save(upload, {{"location", "https://tus.example.test/files/1"}}).ok());
  EXPECT_EQ(resumes.load(upload),
            (std::map<std::string, std::string>{{"location", "https://tus.example.test/files/1"}}));
  EXPECT_EQ(testing::permissionsOf(resumes.fileOf(upload)), 0600);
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
  EXPECT_EQ(testing::filesUnder(scratch_.path() / "state"), std::vector<fs::path>{});
}

}  // namespace
}  // namespace tessary
