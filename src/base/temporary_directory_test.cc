/*
 * Gives TMPDIR absolute, relative, empty and unset values in turn and checks which directory comes
 * back, while a scoped guard restores the process environment afterwards.
 */
#include "base/temporary_directory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tessary {
namespace {

// Runs with one environment variable set (or unset) and puts it back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string because the setenv or unsetenv below may invalidate
    // the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as the string literals used
  // here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TemporaryDirectory, IsAnAbsoluteTmpdirOrElseSlashTmp) {
  // Other variables that some libraries read must not count.
  const ScopedVariable tmp("TMP", "/from-tmp");
  const ScopedVariable temp("TEMP", "/from-temp");
  const ScopedVariable tempdir("TEMPDIR", "/from-tempdir");
  struct Case {
    std::optional<std::string> tmpdir;
    std::string directory;
  };
  const Case cases[] = {
      {"/var/scratch", "/var/scratch"}, {"/", "/"},         {std::nullopt, "/tmp"}, {"", "/tmp"},
      {"relative/dir", "/tmp"},         {"./here", "/tmp"},
  };
  for (const Case& c : cases) {
    // Destroyed at the end of each pass, so every case starts from the original TMPDIR.
    const ScopedVariable tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(temporaryDirectory(), c.directory) << c.tmpdir.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tessary
