/*
 * Checks that a Status carries a code and a message, and that a Result holds either a value or a
 * failed Status. A move-only type is used to show that taking the value out needs no copy.
 */
#include <tessary/base/status.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tessary {
namespace {

TEST(Status, DefaultIsSuccessAndNamedConstructorsCarryTheirCodeAndMessage) {
  EXPECT_TRUE(Status().ok());
  EXPECT_EQ(Status().code(), StatusCode::ok);
  EXPECT_EQ(Status().message(), "");

  struct Case {
    Status status;
    StatusCode code;
  };
  for (const Case& c : {Case{Status::invalidArgument("refused"), StatusCode::invalidArgument},
                        Case{Status::ioError("refused"), StatusCode::ioError}}) {
    EXPECT_FALSE(c.status.ok());
    EXPECT_EQ(c.status.code(), c.code);
    EXPECT_EQ(c.status.message(), "refused");
  }
  // Equality must take in both parts: this pair differs only in code, the next only in message.
  EXPECT_NE(Status::invalidArgument("m"), Status::ioError("m"));
  EXPECT_NE(Status::ioError("a"), Status::ioError("b"));
}

TEST(Result, HoldsAValueOrAFailureAndMovesAMoveOnlyValueOut) {
  Result<std::unique_ptr<int>> value = std::make_unique<int>(7);
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(value.status().ok());
  EXPECT_EQ(**value, 7);
  // A unique_ptr cannot be copied, so this compiles only if value() on an rvalue lets the pointer
  // be moved out.
  std::unique_ptr<int> taken = std::move(value).value();
  EXPECT_EQ(*taken, 7);

  Result<std::unique_ptr<int>> failed = Status::ioError("cannot make pipes: Too many open files");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.status(), Status::ioError("cannot make pipes: Too many open files"));
  EXPECT_EQ(std::move(failed).status().message(), "cannot make pipes: Too many open files");
}

TEST(Result, AFailureWithAnEmptyMessageIsStillAFailure) {
  const Result<std::string> failed = Status::ioError("");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().code(), StatusCode::ioError);

  // The mirror case: an empty string is a real value, so emptiness must not be read as failure.
  const Result<std::string> empty = std::string();
  EXPECT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace tessary
