/*
 * Calls the cleanup directly, not from a signal handler, and checks on disk whether the remembered
 * file went. The remembered path is shared by the whole process, so the fixture forgets it after
 * each test.
 */
#include "run/termination_cleanup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "run/run_state.h"
#include "support/test_files.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

class TerminationCleanup : public ::testing::Test {
 protected:
  void TearDown() override {
    forgetTempFileForTermination();
    fs::remove(file_);
  }

  void createFile() { std::ofstream(file_) << "png"; }

  testing::ScratchDirectory directory_;
  // Built from directory_, so it must stay declared after it: members are initialised in
  // declaration order.
  const fs::path file_ = directory_.path() / "tessary-upload-test.png";
};

TEST_F(TerminationCleanup, RemovesTheRememberedFileUntilItIsForgotten) {
  createFile();
  rememberTempFileForTermination(file_);
  // A marker that must survive the cleanup, whatever unlink does to errno.
  errno = EINTR;
  removeTempFileOnTermination();
  EXPECT_EQ(errno, EINTR);
  EXPECT_FALSE(fs::exists(file_));

  createFile();
  forgetTempFileForTermination();
  removeTempFileOnTermination();
  EXPECT_TRUE(fs::exists(file_));
}

TEST_F(TerminationCleanup, APathTooLongForTheBufferIsNotRemembered) {
  createFile();
  rememberTempFileForTermination(file_);
  // This path also drops the earlier one, so the cleanup below finds nothing to remove and the
  // file stays.
  rememberTempFileForTermination(fs::path("/" + std::string(5000, 'x')));
  removeTempFileOnTermination();
  EXPECT_TRUE(fs::exists(file_));
}

TEST_F(TerminationCleanup, FinishRunForgetsTheFileItRemoved) {
  createFile();
  rememberTempFileForTermination(file_);
  const RunState state = RunState::create();
  state.tempFile->path = file_;
  finishRun(state, WorkerOutput::success("u"));
  EXPECT_FALSE(fs::exists(file_));

  createFile();  // the same name, no longer the run's file
  removeTempFileOnTermination();
  EXPECT_TRUE(fs::exists(file_));
}

}  // namespace
}  // namespace tessary
