// Default subcommands: `mirn app info web` runs `app info show web`. The
// arguments are rewritten before parsing, inserting the default's name where
// a group with a default is not followed by one of its subcommands.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace mirn::cli {

class CommandTree;

// The deepest command the arguments name (stepping over the root's options
// and their values) and the position of the first word after its name.
struct LocatedCommand {
  const CLI::App* command;
  std::size_t end;
};
LocatedCommand locateCommand(const CommandTree& tree, const std::vector<std::string>& arguments);

// `arguments` without the program name. Steps over the root's options and
// their values and through subcommand names and aliases; never inserts before
// "-h" or "--help".
std::vector<std::string> withDefaultSubcommands(const CommandTree& tree, std::vector<std::string> arguments);

}  // namespace mirn::cli
