// The options and positional arguments of a command, added through this light
// interface so that the command files need not parse CLI11's header: only
// command_options.cpp and the files that build or read the tree include it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}

namespace mirn::cli {

class CommandTree;

// One option or positional argument of a command.
class CommandOption {
 public:
  explicit CommandOption(CLI::Option& option) : option_(&option) {}

  // Parsing fails when it is missing.
  CommandOption& required();
  // Only one of `values`, which the completion scripts offer.
  CommandOption& oneOf(CommandTree& tree, std::vector<std::string> values);
  // After parsing: whether the words held it.
  bool given() const;

 private:
  CLI::Option* option_;
};

// `name` holds the option's flags ("-c,--container") or the argument's name.
CommandOption addOption(CLI::App& command, const std::string& name, std::string& target,
                        const std::string& description);
CommandOption addOption(CLI::App& command, const std::string& name, std::optional<std::string>& target,
                        const std::string& description);
// Takes every value given: repeated options, or the rest of the words.
CommandOption addOption(CLI::App& command, const std::string& name, std::vector<std::string>& target,
                        const std::string& description);
// Integers read as decimal numbers (decimal_option).
CommandOption addOption(CLI::App& command, const std::string& name, std::int32_t& target,
                        const std::string& description);
CommandOption addOption(CLI::App& command, const std::string& name, std::int64_t& target,
                        const std::string& description);
CommandOption addFlag(CLI::App& command, const std::string& name, bool& target, const std::string& description);

// Another name the command answers to ("ls" for "list").
void addAlias(CLI::App& command, const std::string& alias);

}  // namespace mirn::cli
