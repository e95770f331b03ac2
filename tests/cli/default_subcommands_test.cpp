/*
 * Pins how a command line is completed when it names a group but none of its subcommands. Each
 * case passes its words and the command tree to one function and compares the whole resulting
 * list, so words that should stay untouched are checked as well. The groups with a default here
 * are `app info`, which gets `show`, and `app info notices` and `system config mirror`, which get
 * `list`.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_tree.h"
#include "cli/default_subcommands.h"

namespace mirn::cli {
namespace {

struct RewriteCase {
  // Becomes part of the test's name, so it must be unique and hold letters, digits and underscores
  // only.
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> expected;
};

class DefaultSubcommands : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(DefaultSubcommands, InsertTheDefaultWhereNoSubcommandFollows) {
  const CommandTree tree;
  EXPECT_EQ(withDefaultSubcommands(tree, GetParam().arguments), GetParam().expected);
}

using Args = std::vector<std::string>;

// An option's value must not be taken for a command: in `--socket app app info x` the first `app`
// belongs to `--socket`, the second is the group, and `show` goes in before `x`. Aliases such as
// `ls` and `rm` count as subcommands, and a help flag after the group keeps the default out.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultSubcommands,
    ::testing::Values(
        RewriteCase{"InfoInstance", Args{"app", "info", "web"}, Args{"app", "info", "show", "web"}},
        RewriteCase{"InfoHelp", Args{"app", "info", "--help"}, Args{"app", "info", "--help"}},
        RewriteCase{"InfoShortHelp", Args{"app", "info", "-h"}, Args{"app", "info", "-h"}},
        RewriteCase{"InfoAlone", Args{"app", "info"}, Args{"app", "info", "show"}},
        RewriteCase{"NoticesInstance", Args{"app", "info", "notices", "web"},
                    Args{"app", "info", "notices", "list", "web"}},
        RewriteCase{"NoticesAlias", Args{"app", "info", "notices", "ls", "web"},
                    Args{"app", "info", "notices", "ls", "web"}},
        RewriteCase{"SocketValueNamedLikeAGroup", Args{"--socket", "app", "app", "list"},
                    Args{"--socket", "app", "app", "list"}},
        RewriteCase{"SocketValueBeforeInfo", Args{"--socket", "app", "app", "info", "x"},
                    Args{"--socket", "app", "app", "info", "show", "x"}},
        RewriteCase{"OutputBeforeMirror", Args{"-o", "json", "system", "config", "mirror"},
                    Args{"-o", "json", "system", "config", "mirror", "list"}},
        RewriteCase{"AttachedOutputValue", Args{"--output=json", "app", "info", "web"},
                    Args{"--output=json", "app", "info", "show", "web"}},
        RewriteCase{"MirrorRemoveAlias", Args{"system", "config", "mirror", "rm", "x"},
                    Args{"system", "config", "mirror", "rm", "x"}},
        RewriteCase{"GroupsWithoutDefaultStay", Args{"system", "config"}, Args{"system", "config"}},
        RewriteCase{"RootHelp", Args{"--help", "app", "info"}, Args{"--help", "app", "info"}},
        RewriteCase{"Empty", Args{}, Args{}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirn::cli
