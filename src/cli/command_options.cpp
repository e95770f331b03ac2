/*
 * Registers options with CLI11 so that the parse writes straight into the caller's variable. That
 * variable is bound by reference and has to outlive the parse, so commands keep theirs in a struct
 * that their run closure shares.
 */
#include "cli/command_options.h"

#include <CLI/CLI.hpp>

#include "cli/command_tree.h"
#include "cli/decimal_option.h"

namespace mirn::cli {

CommandOption& CommandOption::required() {
  option_->required();
  return *this;
}

CommandOption& CommandOption::oneOf(CommandTree& tree, std::vector<std::string> values) {
  // The check is built from `values` before they are moved into the tree, so these two lines
  // cannot change places.
  option_->check(CLI::IsMember(values));
  tree.setValueList(*option_, std::move(values));
  return *this;
}

// The count is filled in by the parse. It tells a value the user typed from one the target held
// beforehand, even when both are equal.
bool CommandOption::given() const { return option_->count() > 0; }

CommandOption addOption(CLI::App& command, const std::string& name, std::string& target,
                        const std::string& description) {
  return CommandOption(*command.add_option(name, target, description));
}

CommandOption addOption(CLI::App& command, const std::string& name, std::optional<std::string>& target,
                        const std::string& description) {
  return CommandOption(*command.add_option(name, target, description));
}

CommandOption addOption(CLI::App& command, const std::string& name, std::vector<std::string>& target,
                        const std::string& description) {
  return CommandOption(*command.add_option(name, target, description));
}

CommandOption addOption(CLI::App& command, const std::string& name, std::int32_t& target,
                        const std::string& description) {
  return CommandOption(*readsDecimal(command.add_option(name, target, description)));
}

CommandOption addOption(CLI::App& command, const std::string& name, std::int64_t& target,
                        const std::string& description) {
  return CommandOption(*readsDecimal(command.add_option(name, target, description)));
}

CommandOption addFlag(CLI::App& command, const std::string& name, bool& target, const std::string& description) {
  return CommandOption(*command.add_flag(name, target, description));
}

void addAlias(CLI::App& command, const std::string& alias) { command.alias(alias); }

}  // namespace mirn::cli
