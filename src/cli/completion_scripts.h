// Shell completion scripts generated from the command tree: every group,
// command, alias, option and fixed value list. They need nothing but the
// shell itself (no bash-completion package); instance names are not offered,
// as that would need the engine.
#pragma once

#include <string>

namespace mirn::cli {

class CommandTree;

// A function registered with `complete -F _mirn mirn`.
std::string bashCompletionScript(const CommandTree& tree);
// A `#compdef mirn` file that works from fpath and when sourced after compinit.
std::string zshCompletionScript(const CommandTree& tree);
// `complete -c mirn` lines over a helper that works out the command path.
std::string fishCompletionScript(const CommandTree& tree);

}  // namespace mirn::cli
