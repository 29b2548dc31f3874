#include "upload_command/option_table.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace tessary {
namespace {

struct Picked {
  bool verbose = false;
  std::optional<std::string> to;
  std::vector<std::string> sets;
};

const std::array<Option<Picked>, 3> kTable = {{
    {{"--verbose", 'v', "", "every step\non standard error"},
     [](Picked& p, std::string_view) {
       p.verbose = true;
       return Status();
     }},
    {{"--to", 0, "NAME", "the destination", ValueCompletion::destination},
     [](Picked& p, std::string_view value) {
       p.to = std::string(value);
       return Status();
     }},
    {{"--set", 's', "NAME=VALUE", "a setting"},
     [](Picked& p, std::string_view value) {
       if (value.find('=') == std::string_view::npos) return Status::invalidArgument("--set takes NAME=VALUE");
       p.sets.emplace_back(value);
       return Status();
     }},
}};

struct ParseCase {
  std::vector<std::string> arguments;
  bool verbose;
  std::optional<std::string> to;
  std::vector<std::string> sets;
  std::vector<std::string> positional;
};

class OptionTableParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(OptionTableParse, ReadsEveryFormOfAnOptionAndItsValue) {
  const ParseCase& test = GetParam();
  Picked picked;
  auto positional = parseOptions(kTable, test.arguments, "", picked);
  ASSERT_TRUE(positional.ok()) << positional.status().message();
  EXPECT_EQ(*positional, test.positional);
  EXPECT_EQ(picked.verbose, test.verbose);
  EXPECT_EQ(picked.to, test.to);
  EXPECT_EQ(picked.sets, test.sets);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, OptionTableParse,
    ::testing::Values(
        ParseCase{{"a.js", "--to", "s3", "b.png"}, false, "s3", {}, {"a.js", "b.png"}},
        ParseCase{{"--to=s3", "-v"}, true, "s3", {}, {}},
        // A value may hold '=' and start with '-'.
        ParseCase{{"--set=a=b", "--set", "-c=d", "-se=f", "-s", "g=h"}, false, {}, {"a=b", "-c=d", "e=f", "g=h"}, {}},
        ParseCase{{"-", "--", "--to", "-v"}, false, {}, {}, {"-", "--to", "-v"}},
        ParseCase{{"--to="}, false, "", {}, {}}));

TEST(OptionTable, RefusesWhatItDoesNotKnowWithASentenceNamingTheOption) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--colour"}, "unknown option --colour"},
      {{"--colour=red"}, "unknown option --colour"},
      {{"-x"}, "unknown option -x"},
      {{"--to"}, "--to needs a value"},
      {{"--verbose=yes"}, "--verbose takes no value"},
      {{"-vv"}, "-v takes no value"},
      {{"--set", "novalue"}, "--set takes NAME=VALUE"},
  };
  for (const auto& [arguments, sentence] : cases) {
    Picked picked;
    auto positional = parseOptions(kTable, arguments, "", picked);
    ASSERT_FALSE(positional.ok()) << arguments[0];
    EXPECT_EQ(positional.status().message(), sentence);
  }
}

TEST(OptionTable, HelpLinesUpEveryTextInOneColumn) {
  EXPECT_EQ(optionsHelp(infosOf(kTable)), "  -v, --verbose         every step\n"
                                          "                        on standard error\n"
                                          "  --to NAME             the destination\n"
                                          "  -s, --set NAME=VALUE  a setting\n");
}

}  // namespace
}  // namespace tessary
