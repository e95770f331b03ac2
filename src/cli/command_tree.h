// The command tree of `mirn`: the root command with its global options, the
// groups and every command, each command with the coroutine that runs it.
// Groups list their members in one ordered table each (command_tree.cpp), so
// new commands slot in at their place.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/global_options.h"

namespace CLI {
class App;
class Option;
}

namespace mirn::cli {

using CommandRun = std::function<asio::awaitable<void>()>;
// Reads the words after a command that takes its arguments by hand; answers
// false when help was asked for. Throws UsageError.
using HandParser = std::function<bool(const std::vector<std::string>&)>;

class CommandTree {
 public:
  CommandTree();
  ~CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  CLI::App& root() { return *root_; }
  const CLI::App& root() const { return *root_; }

  // A group: a command that only holds others. Run without a subcommand it
  // shows its help, unless it has a default subcommand, which is then run.
  CLI::App& addGroup(CLI::App& parent, const std::string& name, const std::string& description,
                     std::optional<std::string> defaultSubcommand = std::nullopt);
  // A command that runs `run`; the caller adds its arguments.
  CLI::App& addCommand(CLI::App& parent, const std::string& name, const std::string& description, CommandRun run);

  // The command's words after its name go to `parser` instead of CLI11, which
  // still knows the command for help.
  void setHandParser(const CLI::App& command, HandParser parser);
  const HandParser* handParserOf(const CLI::App& command) const;

  // A fixed list of values that a validator hides from the completion scripts.
  void setValueList(const CLI::Option& option, std::vector<std::string> values);
  const std::vector<std::string>* valueListOf(const CLI::Option& option) const;
  // A longer text that the command's help shows right under its description.
  void setDiscussion(const CLI::App& command, std::string discussion);

  // After parsing: the global options as given, and the deepest command
  // selected (the root when none was named).
  GlobalCLIOptions parsedOptions() const;
  CLI::App& selectedCommand();
  // Nothing for a group.
  const CommandRun* runOf(const CLI::App& command) const;
  std::optional<std::string> defaultSubcommand(const CLI::App& command) const;

  // "Usage: mirn app start [OPTIONS] instance" for the command.
  std::string usage(const CLI::App& command) const;

 private:
  std::unique_ptr<CLI::App> root_;
  std::optional<std::string> socket_;
  std::string output_ = "table";
  std::map<const CLI::App*, CommandRun> runs_;
  std::map<const CLI::App*, std::string> defaults_;
  std::map<const CLI::App*, HandParser> handParsers_;
  std::map<const CLI::Option*, std::vector<std::string>> valueLists_;
  std::map<const CLI::App*, std::string> discussions_;
};

// A command's full name from the root down, as in "mirn app start".
std::string commandPath(const CLI::App& command);

}  // namespace mirn::cli
