// Default subcommands: `mirn app info web` runs `app info show web`. The
// arguments are rewritten before parsing, inserting the default's name where
// a group with a default is not followed by one of its subcommands.
#pragma once

#include <string>
#include <vector>

namespace mirn::cli {

class CommandTree;

// `arguments` without the program name. Steps over the root's options and
// their values and through subcommand names and aliases; never inserts before
// "-h" or "--help".
std::vector<std::string> withDefaultSubcommands(const CommandTree& tree, std::vector<std::string> arguments);

}  // namespace mirn::cli
