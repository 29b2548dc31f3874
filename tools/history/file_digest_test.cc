#include "history/file_digest.h"

#include <gtest/gtest.h>

#include "support/test_files.h"

namespace tessary {
namespace {

TEST(FileDigestTest, HashesPiecesAndFilesAlike) {
  EXPECT_EQ(sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex({"a", "bc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  testing::ScratchDirectory scratch;
  // Past one read of the thread, so that the pieces are joined.
  const std::string bytes = testing::randomBytes((3 << 20) + 17, 7);
  const auto file = scratch.writeFile("f", bytes);
  FileDigest digest(file);
  EXPECT_EQ(digest.wait(), sha256Hex({bytes}));
  EXPECT_EQ(FileDigest(scratch.path() / "missing").wait(), std::nullopt);
}

}  // namespace
}  // namespace tessary
