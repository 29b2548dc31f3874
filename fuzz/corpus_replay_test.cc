// Every committed corpus input, found faults' reproducers included, still keeps its target's
// properties. Runs in every test build, the sanitizer builds too.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fuzz_checks.h"
#include "support/test_files.h"

namespace tessary::fuzz {

// Test names and failures show the target by its name.
void PrintTo(const FuzzTarget& target, std::ostream* out) { *out << target.name; }

namespace {

class CorpusReplayTest : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(CorpusReplayTest, EveryInputKeepsTheProperties) {
  const std::filesystem::path directory = std::filesystem::path(TESSARY_FUZZ_CORPUS_DIR) / GetParam().name;
  ASSERT_TRUE(std::filesystem::is_directory(directory)) << directory;
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    EXPECT_EQ(GetParam().check(testing::readFile(entry.path())), std::nullopt) << entry.path();
    ++replayed;
  }
  EXPECT_GT(replayed, 0) << "no seed inputs in " << directory;
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplayTest, ::testing::ValuesIn(fuzzTargets().begin(), fuzzTargets().end()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessary::fuzz
