/*
 * Checks that integer options take plain decimal text only, within the range of the 32-bit
 * variable they fill. The parameterized test adds one option to a bare CLI11 app, parses a case's
 * text and compares either the value or the conversion error. The last test walks the tool's whole
 * command tree and collects the integer options, and apart from them those that lack the decimal
 * validator, so the rule holds for the real commands too.
 */
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_options.h"
#include "cli/command_tree.h"
#include "cli/decimal_option.h"

namespace mirn::cli {
namespace {

struct DecimalCase {
  const char* name;
  std::string text;
  // The value read, or the conversion error's text.
  std::optional<std::int32_t> value;
  std::string error;
};

class DecimalOption : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalOption, ReadsDecimalWithinTheTypesRange) {
  CLI::App command;
  // No case expects -1, so a parse that succeeds without writing the variable fails the comparison
  // below.
  std::int32_t value = -1;
  addOption(command, "-n,--number", value, "A number.");
  try {
    // CLI11 takes a vector of arguments in reverse order, so the option's name stands last and is
    // read first.
    command.parse(std::vector<std::string>{GetParam().text, "--number"});
    // The assertion also guards the dereference below: a text that should have been refused ends
    // the test here.
    ASSERT_TRUE(GetParam().value) << "read " << value;
    EXPECT_EQ(value, *GetParam().value);
  } catch (const CLI::ConversionError& error) {
    EXPECT_FALSE(GetParam().value) << error.what();
    EXPECT_EQ(std::string(error.what()), GetParam().error);
  }
}

// Read as octal, 0177 would be 127. 2147483648 is one more than the type holds. The error repeats
// the text unchanged, so " 7" shows two blanks after the equals sign.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecimalOption,
    ::testing::Values(DecimalCase{"Plain", "42", 42}, DecimalCase{"LeadingZeroIsNoOctalMark", "0177", 177},
                      DecimalCase{"Zero", "0", 0}, DecimalCase{"Plus", "+5", 5}, DecimalCase{"Minus", "-10", -10},
                      DecimalCase{"Hexadecimal", "0x80", std::nullopt, "Could not convert: --number = 0x80"},
                      DecimalCase{"Exponent", "1e3", std::nullopt, "Could not convert: --number = 1e3"},
                      DecimalCase{"Blank", " 7", std::nullopt, "Could not convert: --number =  7"},
                      DecimalCase{"Word", "ten", std::nullopt, "Could not convert: --number = ten"},
                      DecimalCase{"Largest", "2147483647", 2147483647},
                      DecimalCase{"BeyondTheType", "2147483648", std::nullopt,
                                  "Could not convert: --number = 2147483648"},
                      DecimalCase{"BeyondSixtyFourBits", "99999999999999999999", std::nullopt,
                                  "Could not convert: --number = 99999999999999999999"}),
    [](const auto& info) { return std::string(info.param.name); });

// The names of the integer options below `command` that read otherwise.
void collectIntegers(const CLI::App& command, std::vector<std::string>& integers, std::vector<std::string>& others) {
  for (const CLI::Option* option : command.get_options()) {
    const std::string type = option->get_type_name();
    if (type != "INT" && type != "UINT") continue;
    integers.push_back(command.get_name() + " " + option->get_name());
    // Looking up a validator by name throws when the option has none of that name.
    try {
      (void)const_cast<CLI::Option*>(option)->get_validator(kDecimalValidator);
    } catch (const CLI::OptionNotFound&) {
      others.push_back(integers.back());
    }
  }
  // The filter accepts every subcommand; without one, CLI11 returns just the subcommands a parse
  // has met, and nothing is parsed here.
  for (const CLI::App* subcommand : command.get_subcommands([](const CLI::App*) { return true; })) {
    collectIntegers(*subcommand, integers, others);
  }
}

TEST(DecimalOptions, EveryIntegerTheToolReadsIsDecimal) {
  const CommandTree tree;
  std::vector<std::string> integers;
  std::vector<std::string> others;
  collectIntegers(tree.root(), integers, others);
  // The exact list shows that the walk found options at all, without which the empty list below
  // would prove nothing. A new integer option has to be added here.
  EXPECT_EQ(integers, (std::vector<std::string>{"logs --tail", "reset container-port", "set memory-mb"}));
  EXPECT_EQ(others, std::vector<std::string>{});
}

}  // namespace
}  // namespace mirn::cli
