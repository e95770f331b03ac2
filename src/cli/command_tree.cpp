/*
 * Builds the whole command tree in the constructor: the root's options first, then the tables of
 * add functions, which hang groups and commands under the parent they are given. What CLI11 does
 * not hold for a command or option (its coroutine, default subcommand, hand parser, value list,
 * discussion) sits in side maps keyed by the address of the CLI11 object. After a parse,
 * selectedCommand walks down to the chosen command, runOf finds its coroutine and parsedOptions
 * reads the fields bound to the root's options.
 */
#include "cli/command_tree.h"

#include <CLI/CLI.hpp>

#include "cli/commands/commands.h"

namespace mirn::cli {

namespace {

using AddCommand = void (*)(CommandTree&, CLI::App&);

// The members of each group, in the order help lists them.
constexpr AddCommand kAppCommands[] = {
    addListCommand, addInfoCommands, addPsCommand,   addStartCommand,
    addStopCommand, addRestartCommand, addRemoveCommand, addLogsCommand, addExecCommand,
    addShellCommand, addPortsCommands, addEnvCommands, addResourcesCommands,
};

constexpr AddCommand kCatalogCommands[] = {
    addCatalogListCommand,
    addCatalogSearchCommand,
    addCatalogInfoCommand,
    addCatalogInstallCommand,
};

constexpr AddCommand kSystemCommands[] = {
    addCliCommands,
    addNetworkCheckCommand,
    addConfigCommands,
};

void addAppGroup(CommandTree& tree, CLI::App& root) {
  auto& app = tree.addGroup(root, "app", "Manage installed app instances.");
  for (const auto add : kAppCommands) add(tree, app);
}

void addCatalogGroup(CommandTree& tree, CLI::App& root) {
  // The last argument makes `mirn catalog` run as `mirn catalog list`; the other two root groups
  // pass none and show their help instead.
  auto& catalog = tree.addGroup(root, "catalog", "Browse available app templates.", "list");
  for (const auto add : kCatalogCommands) add(tree, catalog);
}

void addSystemGroup(CommandTree& tree, CLI::App& root) {
  auto& system = tree.addGroup(root, "system", "Manage system-level Mirn operations.");
  for (const auto add : kSystemCommands) add(tree, system);
}

// Groups fit the same function type as single commands, so help lists both in this order.
constexpr AddCommand kRootCommands[] = {
    addAppGroup,
    addCatalogGroup,
    addSystemGroup,
    addCompletionsCommand,
};

// CLI11's layout, with a command's discussion under its description; the
// lists of subcommands still show only the description.
class DiscussionFormatter final : public CLI::Formatter {
 public:
  // Keeps a reference, not a copy: the tree's map is still empty when the formatter is made, and
  // the commands add their discussions later.
  explicit DiscussionFormatter(const std::map<const CLI::App*, std::string>& discussions)
      : discussions_(discussions) {}

  std::string make_description(const CLI::App* app) const override {
    std::string text = CLI::Formatter::make_description(app);
    if (const auto found = discussions_.find(app); found != discussions_.end()) text += "\n" + found->second + "\n";
    return text;
  }

 private:
  const std::map<const CLI::App*, std::string>& discussions_;
};

// Groups and commands alike take at most one subcommand, so a word that names
// a command of an ancestor is read as an argument, never as a second command.
void configureCommand(CLI::App& command) { command.require_subcommand(0, 1); }

}  // namespace

CommandTree::CommandTree() : root_(std::make_unique<CLI::App>("Manage self-hosted apps on this machine.", "mirn")) {
  configureCommand(*root_);
  // Subcommands take their parent's formatter when they are made.
  root_->formatter(std::make_shared<DiscussionFormatter>(discussions_));
  root_->add_option("--socket", socket_, "Path to the engine socket.");
  const std::vector<std::string> formats{"table", "json"};
  // `default_str` sets only the text that help shows. Without the option the value is the one
  // `output_` starts with, so the two have to agree.
  auto* output = root_->add_option("-o,--output", output_, "Output format (table, json).")
                     ->check(CLI::IsMember(formats))
                     ->default_str("table");
  setValueList(*output, formats);

  // The add functions call back into this tree while its constructor still runs. That works
  // because the members, the maps included, are initialised before the body starts.
  for (const auto add : kRootCommands) add(*this, *root_);
}

CommandTree::~CommandTree() = default;

CLI::App& CommandTree::addGroup(CLI::App& parent, const std::string& name, const std::string& description,
                                std::optional<std::string> defaultSubcommand) {
  auto& group = *parent.add_subcommand(name, description);
  configureCommand(group);
  // The name is stored without a check, because the group's members are added only after this
  // returns.
  if (defaultSubcommand) defaults_[&group] = *defaultSubcommand;
  return group;
}

CLI::App& CommandTree::addCommand(CLI::App& parent, const std::string& name, const std::string& description,
                                  CommandRun run) {
  auto& command = *parent.add_subcommand(name, description);
  configureCommand(command);
  // Only stored here. The coroutine is made when the command runs, after the parse has filled the
  // arguments that its closure reads.
  runs_[&command] = std::move(run);
  return command;
}

void CommandTree::setHandParser(const CLI::App& command, HandParser parser) {
  handParsers_[&command] = std::move(parser);
}

// The pointer leads into the map and lasts as long as the entry does. Null means that CLI11 parses
// the command's words itself.
const HandParser* CommandTree::handParserOf(const CLI::App& command) const {
  const auto found = handParsers_.find(&command);
  return found == handParsers_.end() ? nullptr : &found->second;
}

void CommandTree::setValueList(const CLI::Option& option, std::vector<std::string> values) {
  valueLists_[&option] = std::move(values);
}

const std::vector<std::string>* CommandTree::valueListOf(const CLI::Option& option) const {
  const auto found = valueLists_.find(&option);
  return found == valueLists_.end() ? nullptr : &found->second;
}

void CommandTree::setDiscussion(const CLI::App& command, std::string discussion) {
  discussions_[&command] = std::move(discussion);
}

GlobalCLIOptions CommandTree::parsedOptions() const {
  // The parse has already turned down words other than "table" and "json", so whatever is not
  // "json" here is "table".
  return {socket_, output_ == "json" ? OutputFormat::json : OutputFormat::table};
}

CLI::App& CommandTree::selectedCommand() {
  // Without arguments, get_subcommands gives the subcommands found by the parse, at most one per
  // level, so the front one is the whole choice: for `mirn app env list` the walk goes root,
  // `app`, `env`, `list`. After a failed parse it ends at the deepest command reached, whose usage
  // is then shown.
  CLI::App* command = root_.get();
  while (!command->get_subcommands().empty()) command = command->get_subcommands().front();
  return *command;
}

const CommandRun* CommandTree::runOf(const CLI::App& command) const {
  const auto found = runs_.find(&command);
  return found == runs_.end() ? nullptr : &found->second;
}

std::optional<std::string> CommandTree::defaultSubcommand(const CLI::App& command) const {
  const auto found = defaults_.find(&command);
  if (found == defaults_.end()) return std::nullopt;
  return found->second;
}

std::string CommandTree::usage(const CLI::App& command) const {
  // CLI11 would otherwise print the name it is handed alone, so the full path goes in to give a
  // line the user can type from.
  return CLI::Formatter().make_usage(&command, commandPath(command));
}

// Recurses up to the root and adds one name per level on the way back: "mirn", "mirn app", "mirn
// app env".
std::string commandPath(const CLI::App& command) {
  const CLI::App* parent = command.get_parent();
  return parent == nullptr ? command.get_name() : commandPath(*parent) + " " + command.get_name();
}

}  // namespace mirn::cli
