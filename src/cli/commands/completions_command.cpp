/*
 * Adds the command that prints a completion script for bash, zsh or fish, generated from the
 * command tree itself.
 */
#include <memory>

#include "cli/command_options.h"
#include "cli/command_tree.h"
#include "cli/commands/commands.h"
#include "cli/completion_scripts.h"
#include "cli/output.h"

namespace mirn::cli {

namespace {

constexpr const char* kDiscussion =
    "Install completions for your shell:\n"
    "\n"
    "  bash:  mirn completions bash > /usr/local/etc/bash_completion.d/mirn\n"
    "  zsh:   mirn completions zsh > ~/.zsh/completions/_mirn\n"
    "  fish:  mirn completions fish > ~/.config/fish/completions/mirn.fish";

asio::awaitable<void> printScript(const CommandTree& tree, std::string shell) {
  // A name outside these three would print nothing; the oneOf list below keeps such values out, so
  // a new shell needs an entry in both places.
  if (shell == "bash") printLine(bashCompletionScript(tree));
  if (shell == "zsh") printLine(zshCompletionScript(tree));
  if (shell == "fish") printLine(fishCompletionScript(tree));
  co_return;
}

}  // namespace

void addCompletionsCommand(CommandTree& tree, CLI::App& root) {
  auto shell = std::make_shared<std::string>();
  // The tree is captured by reference and must outlive the handler. The script is built when the
  // command runs, so it also covers commands added after this one.
  auto& command = tree.addCommand(root, "completions", "Generate shell completion scripts.",
                                  [&tree, shell] { return printScript(tree, *shell); });
  tree.setDiscussion(command, kDiscussion);
  const std::vector<std::string> shells{"bash", "zsh", "fish"};
  addOption(command, "shell", *shell, "The shell to generate completions for (bash, zsh, fish).")
      .required()
      .oneOf(tree, shells);
}

}  // namespace mirn::cli
