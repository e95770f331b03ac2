/*
 * Walks the raw arguments along the command tree before CLI11 parses them. Both public functions
 * step over the root's options, then match one subcommand after another; one reports where the
 * walk stopped, the other inserts a group's default there. With nothing parsed yet, the text and
 * the option's definition must tell whether the next word is a value.
 */
#include "cli/default_subcommands.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "cli/command_tree.h"

namespace mirn::cli {

namespace {

bool isHelp(const std::string& token) { return token == "-h" || token == "--help"; }

// A lone "-" is an ordinary word, hence the size check.
bool isOption(const std::string& token) { return token.size() > 1 && token[0] == '-'; }

// Whether `token` is an option of `command` whose value is the next argument
// ("--socket path", "-o json"; not "--output=json" or "-ojson").
bool takesNextArgument(const CLI::App& command, const std::string& token) {
  const bool longForm = token.rfind("--", 0) == 0;
  if (longForm && token.find('=') != std::string::npos) return false;
  if (!longForm && token.size() > 2) return false;
  const CLI::Option* option = command.get_option_no_throw(token);
  return option != nullptr && option->get_expected_min() > 0;
}

const CLI::App* subcommandNamed(const CLI::App& command, const std::string& token) {
  // check_name accepts aliases too, so "rm" finds "remove".
  const auto matches =
      command.get_subcommands([&token](const CLI::App* candidate) { return candidate->check_name(token); });
  return matches.empty() ? nullptr : matches.front();
}

// Past the root's options and their values, from `position`.
std::size_t skipRootOptions(const CLI::App& root, const std::vector<std::string>& arguments, std::size_t position) {
  while (position < arguments.size() && isOption(arguments[position]) && !isHelp(arguments[position])) {
    // An option that comes last without its value still counts two, so the result can lie one past
    // the end: "--socket" alone gives 2 for a size of 1. Callers must compare with >= or clamp.
    position += takesNextArgument(root, arguments[position]) ? 2 : 1;
  }
  return position;
}

}  // namespace

LocatedCommand locateCommand(const CommandTree& tree, const std::vector<std::string>& arguments) {
  const CLI::App* command = &tree.root();
  std::size_t position = skipRootOptions(tree.root(), arguments, 0);
  while (position < arguments.size()) {
    const CLI::App* next = subcommandNamed(*command, arguments[position]);
    if (next == nullptr) break;
    command = next;
    ++position;
  }
  // Clamped because of that possible step past the end.
  return {command, std::min(position, arguments.size())};
}

std::vector<std::string> withDefaultSubcommands(const CommandTree& tree, std::vector<std::string> arguments) {
  const CLI::App* command = &tree.root();
  std::size_t position = 0;
  for (;;) {
    // Only the root has options of its own that come before a subcommand.
    if (command == &tree.root()) position = skipRootOptions(*command, arguments, position);
    if (position < arguments.size() && isHelp(arguments[position])) return arguments;
    const auto defaultName = tree.defaultSubcommand(*command);
    if (position >= arguments.size()) {
      // The walk ends with the insertion and does not descend into the default, so a default that
      // is a group would not get its own default added.
      if (defaultName) arguments.push_back(*defaultName);
      return arguments;
    }
    if (const CLI::App* next = subcommandNamed(*command, arguments[position])) {
      command = next;
      ++position;
      continue;
    }
    // For "app info web" the walk stops at position 2, as "web" is no subcommand of "info"; "show"
    // goes in there and "web" becomes its argument.
    if (defaultName) arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(position), *defaultName);
    return arguments;
  }
}

}  // namespace mirn::cli
