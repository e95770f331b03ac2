/*
 * Checks how the words after `exec` are divided between exec itself and the command to run in the
 * container. Each case gives the words and either the expected parsed result or nothing, which
 * stands for a usage error. Two small builders, for a run and for a help request, keep the table
 * short.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/exec_arguments.h"

namespace mirn::cli {
namespace {

using Words = std::vector<std::string>;

struct ExecCase {
  const char* name;
  Words arguments;
  // Nothing: a usage error.
  std::optional<ExecArguments> expected;
};

// The defaults describe a plain run without flags or a container, so a case spells out just what
// differs.
ExecArguments run(std::string instance, Words command, bool interactive = false, bool tty = false,
                  std::optional<std::string> container = std::nullopt) {
  return {std::move(instance), std::move(command), interactive, tty, std::move(container), false};
}

class ExecArgumentParsing : public ::testing::TestWithParam<ExecCase> {};

TEST_P(ExecArgumentParsing, SplitsExecsOwnWordsFromTheCommand) {
  if (!GetParam().expected) {
    EXPECT_THROW(parseExecArguments(GetParam().arguments), UsageError);
    return;
  }
  EXPECT_EQ(parseExecArguments(GetParam().arguments), *GetParam().expected);
}

// Help asked for without an instance is a valid result, while `-it` alone is a usage error.
ExecArguments helpOnly() {
  ExecArguments help;
  help.help = true;
  return help;
}

// Exec's own flags count until the first `--`, even after the command has begun: `web sh -i` runs
// `sh` interactively, while `web -- sh -i` hands `-i` to `sh`. Options exec doesn't know, such as
// `-la`, go to the command. An instance with no command still parses, with an empty command.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecArgumentParsing,
    ::testing::Values(
        ExecCase{"OptionsOfTheCommandStayWithIt", {"web", "ls", "-la"}, run("web", {"ls", "-la"})},
        ExecCase{"Separator", {"web", "--", "ls", "-la"}, run("web", {"ls", "-la"})},
        ExecCase{"ClusterBeforeInstance", {"-it", "web", "sh"}, run("web", {"sh"}, true, true)},
        ExecCase{"ClusterAfterInstance", {"web", "-ti", "sh"}, run("web", {"sh"}, true, true)},
        ExecCase{"FlagAfterCommandBeforeSeparatorIsExecs", {"web", "sh", "-i"}, run("web", {"sh"}, true)},
        ExecCase{"FlagAfterSeparatorIsTheCommands", {"web", "--", "sh", "-i"}, run("web", {"sh", "-i"})},
        ExecCase{"EverySeparatorDropped", {"web", "ls", "--", "--", "x"}, run("web", {"ls", "x"})},
        ExecCase{"InstanceAfterSeparator", {"-t", "--", "web", "top"}, run("web", {"top"}, false, true)},
        ExecCase{"ContainerWithEquals", {"--container=db", "web", "true"}, run("web", {"true"}, false, false, "db")},
        ExecCase{"ContainerWithValue",
                 {"web", "--container", "db", "--", "sh", "-c", "echo -i"},
                 run("web", {"sh", "-c", "echo -i"}, false, false, "db")},
        ExecCase{"LongInteractive", {"--interactive", "web", "cat"}, run("web", {"cat"}, true)},
        ExecCase{"RootOptionsAreTheCommands", {"web", "-o", "json"}, run("web", {"-o", "json"})},
        ExecCase{"NoCommandLeftForTheRun", {"web", "--"}, run("web", {})},
        ExecCase{"NoInstance", {"-it"}, std::nullopt},
        ExecCase{"NothingAtAll", {}, std::nullopt},
        ExecCase{"ContainerWithoutValue", {"web", "ls", "--container"}, std::nullopt},
        ExecCase{"Help", {"-h"}, helpOnly()},
        ExecCase{"LongHelpWins", {"web", "--help", "--container"}, [] {
                   // `--container` without a value is an error elsewhere in this table, but here
                   // help comes first and wins. The instance read before it is kept.
                   auto help = helpOnly();
                   help.instance = "web";
                   return help;
                 }()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirn::cli
