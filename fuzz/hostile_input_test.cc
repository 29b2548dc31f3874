// Hostile standard input: deep nesting, bytes that are not UTF-8, lone surrogates, numbers out of
// range and a 100 MB string. The decoder answers each with a record or none, and the worker binary
// with the malformed-input line or a clean run: never a crash, a hang or a stack overflow.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include <tessary/protocol/messages.h>
#include "support/worker_process.h"

namespace tessary {
namespace {

// Builds JSON documents as text and gives each to decodeWorkerInput in this process or to a worker
// run through runAndReadWorker. Two parameterized tests read one table whose rows state whether
// the document decodes, so a new row is checked on both paths. That table settles only acceptance
// or refusal; the tests at the end check that accepted values arrive unchanged. The size here is
// 100 * 2^20 = 104,857,600 bytes.
constexpr std::size_t kHundredMegabytes = 100u << 20;

// A screenshot input whose script answers with the length of imageBase64; `extra` is spliced in
// as further members of the object.
std::string inputWith(std::string_view extra, std::string_view imageBase64 = "", std::string_view script = "") {
  std::string document = R"({"script":")";
  // In this raw literal the backslashes reach the document, where they escape the script's quotes
  // within the JSON string.
  document += script.empty() ? R"(function uploadImage(data) { return \"length:\" + data.length; })" : script;
  document += R"(","imageBase64":")";
  document += imageBase64;
  document += R"(","fileName":"x.png")";
  // The comma goes in only with further members; a trailing one would make the document bad JSON
  // and refuse it for the wrong reason.
  if (!extra.empty()) {
    document += ',';
    document += extra;
  }
  document += '}';
  return document;
}

// The size is text, not a number, so that a row can write tokens that no int64 holds, such as
// 9223372036854775808, 1e3 or a quoted "12".
std::string fileInputWithSize(std::string_view size) {
  return inputWith(R"("file":{"path":"/tmp/a","fileName":"a","mimeType":"text/plain","captureType":"file","size":)" +
                   std::string(size) + "}");
}

// Each step opens an object and an array, so the real nesting is twice `depth`: nested(1, true) is
// {"a":[]}, and 200 steps open 400 levels. Left unclosed, the brace that inputWith appends lands
// inside the innermost array.
std::string nested(std::size_t depth, bool closed) {
  std::string value;
  for (std::size_t i = 0; i < depth; ++i) {
    value += R"({"a":[)";
  }
  if (closed) {
    for (std::size_t i = 0; i < depth; ++i) {
      value += "]}";
    }
  }
  return value;
}

// `document` is a function so that the large texts are built when a test asks for them, not held
// in the table for the whole run.
struct HostileInput {
  const char* name;
  std::function<std::string()> document;
  bool decodes;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures, not
// the bytes of the struct.
void PrintTo(const HostileInput& input, std::ostream* out) { *out << input.name; }

// A document that decodes must give a clean run of the binary, one that does not the
// malformed-input line. The 100 MB string has tests of its own below.
const HostileInput kHostileInputs[] = {
    {"DeepArraysAsTheDocument", [] { return std::string(1'000'000, '['); }, false},
    {"DeepNestingUnderAnUnknownKey", [] { return inputWith(R"("x":)" + nested(100'000, true)); }, false},
    {"UnclosedDeepNesting", [] { return inputWith(R"("x":)" + nested(100'000, false)); }, false},
    {"NestingWithinTheDepthLimit", [] { return inputWith(R"("x":)" + nested(200, true)); }, true},
    {"InvalidByteInAValue", [] { return inputWith("", "\xFF"); }, false},
    {"OverlongEncoding", [] { return inputWith("", "\xC0\xAF"); }, false},
    {"SequenceCutShortAtTheEnd", [] { return inputWith(R"("x":"\xE2\x82")"); }, false},
    {"EncodedSurrogate", [] { return inputWith("", "\xED\xA0\x80"); }, false},
    {"InvalidByteInAnUnknownKey", [] { return inputWith(R"("\xFE":1)"); }, false},
    {"LoneHighSurrogate", [] { return inputWith("", R"(\ud800)"); }, false},
    {"LoneLowSurrogate", [] { return inputWith("", R"(\udc00)"); }, false},
    {"SurrogatesInReverseOrder", [] { return inputWith("", R"(\udc00\ud800)"); }, false},
    {"HighSurrogateBeforeAnotherEscape", [] { return inputWith("", R"(\ud800\u0041)"); }, false},
    {"SurrogatePair", [] { return inputWith("", R"(\ud83d\ude00)"); }, true},
    {"EscapedNul", [] { return inputWith("", R"(a\u0000b)"); }, true},
    {"RawControlCharacter", [] { return inputWith("", "a\x01"); }, false},
    {"LargestSize", [] { return fileInputWithSize("9223372036854775807"); }, true},
    {"SmallestSize", [] { return fileInputWithSize("-9223372036854775808"); }, true},
    {"SizeBeyondSigned64", [] { return fileInputWithSize("9223372036854775808"); }, false},
    {"FractionalSize", [] { return fileInputWithSize("12.5"); }, false},
    {"SizeWithAnExponent", [] { return fileInputWithSize("1e3"); }, false},
    {"SizeAsText", [] { return fileInputWithSize(R"("12")"); }, false},
    {"HugeIntegerUnderAnUnknownKey", [] { return inputWith(R"("x":123456789012345678901234567890)"); }, false},
    {"DoubleBeyondRangeUnderAnUnknownKey", [] { return inputWith(R"("x":1e400)"); }, false},
    {"DoubleUnderflowUnderAnUnknownKey", [] { return inputWith(R"("x":-1e-400)"); }, true},
    {"LongFractionUnderAnUnknownKey", [] { return inputWith(R"("x":0.)" + std::string(100'000, '3')); }, true},
};

class HostileInputTest : public ::testing::TestWithParam<HostileInput> {};

TEST_P(HostileInputTest, DecoderAnswersWithARecordOrNone) {
  const std::string document = GetParam().document();
  const std::optional<WorkerInput> input = decodeWorkerInput(document);
  EXPECT_EQ(input.has_value(), GetParam().decodes);
}

// Applies to both TEST_P bodies, also the one defined below, since GoogleTest expands them when it
// starts. Row names become part of test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Documents, HostileInputTest, ::testing::ValuesIn(kHostileInputs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(HostileInputTest, WorkerAnswersWithTheMalformedInputLineOrACleanRun) {
  const testing::WorkerRun run = testing::runAndReadWorker(GetParam().document());
  ASSERT_FALSE(run.process.timedOut);
  EXPECT_EQ(run.process.standardError, "");
  // The output is cut to 2000 characters to keep a failure readable.
  ASSERT_EQ(run.process.lines().size(), 1u) << run.process.standardOutput.substr(0, 2000);
  EXPECT_EQ(run.process.standardOutput.back(), '\n');
  // Must be an ASSERT, as the comparisons below dereference the result.
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput.substr(0, 2000);
  const WorkerOutput malformed{std::nullopt, "runtimeError", "Worker received malformed input.", {}};
  if (GetParam().decodes) {
    EXPECT_EQ(run.process.exitStatus, 0);
    // A document that decodes may give whatever result its script leads to, except this one.
    EXPECT_NE(*run.result, malformed);
  } else {
    EXPECT_EQ(run.process.exitStatus, 1);
    EXPECT_EQ(*run.result, malformed);
  }
}

TEST(HostileInputThroughTheWorker, HundredMegabyteStringReachesTheScriptWhole) {
  const testing::WorkerRun run = testing::runAndReadWorker(inputWith("", std::string(kHundredMegabytes, 'A')));
  ASSERT_FALSE(run.process.timedOut);
  EXPECT_EQ(run.process.exitStatus, 0);
  ASSERT_EQ(run.process.lines().size(), 1u);
  ASSERT_TRUE(run.result.has_value()) << run.process.standardOutput;
  // Each 'A' is one byte and one UTF-16 unit, so the script's length equals the byte count:
  // "length:104857600".
  EXPECT_EQ(run.result->url, "length:" + std::to_string(kHundredMegabytes));
}

TEST(HostileInputValues, KeepWhatTheyCarry) {
  const std::optional<WorkerInput> hundredMegabytes =
      decodeWorkerInput(inputWith("", std::string(kHundredMegabytes, 'A')));
  ASSERT_TRUE(hundredMegabytes.has_value());
  // Comparing sizes keeps a failure from printing the whole string.
  EXPECT_EQ(hundredMegabytes->imageBase64.size(), kHundredMegabytes);

  const std::optional<WorkerInput> pair = decodeWorkerInput(inputWith("", R"(\ud83d\ude00)"));
  ASSERT_TRUE(pair.has_value());
  // The two escapes join into U+1F600, one four-byte UTF-8 sequence, not two encoded surrogates.
  EXPECT_EQ(pair->imageBase64, "\xF0\x9F\x98\x80");

  const std::optional<WorkerInput> nul = decodeWorkerInput(inputWith("", R"(a\u0000b)"));
  ASSERT_TRUE(nul.has_value());
  // The explicit length is needed because construction from a plain literal would stop at the NUL.
  EXPECT_EQ(nul->imageBase64, std::string("a\0b", 3));

  const std::optional<WorkerInput> largest = decodeWorkerInput(fileInputWithSize("9223372036854775807"));
  ASSERT_TRUE(largest.has_value() && largest->file.has_value());
  // An exact match rules out a detour through double, which would round this value up to 2^63.
  EXPECT_EQ(largest->file->size, INT64_MAX);
  const std::optional<WorkerInput> smallest = decodeWorkerInput(fileInputWithSize("-9223372036854775808"));
  ASSERT_TRUE(smallest.has_value() && smallest->file.has_value());
  EXPECT_EQ(smallest->file->size, INT64_MIN);
}

}  // namespace
}  // namespace tessary
