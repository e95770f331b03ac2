#include "cli/cli_main.h"

#include <CLI/CLI.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <iostream>

#include "cli/cli_error.h"
#include "cli/command_tree.h"
#include "cli/default_subcommands.h"
#include "platform/exception_text.h"

namespace mirn::cli {

namespace {

int reportUsageError(const CommandTree& tree, const CLI::App& command, const std::string& message) {
  std::cout << std::flush;
  std::cerr << "Error: " << message << '\n' << tree.usage(command) << std::flush;
  return kUsage;
}

int reportFailure(const std::string& message) {
  std::cout << std::flush;
  std::cerr << "Error: " << message << '\n' << std::flush;
  return kFailure;
}

// Runs the command's coroutine until it ends; work it leaves behind (streams
// of an engine client) does not keep the loop alive. The loop is never
// destroyed: gRPC threads may still post the completions of abandoned calls to
// it until the process ends, which it does right after the command.
std::exception_ptr runToEnd(const CommandRun& run) {
  auto* loop = new asio::io_context;
  std::exception_ptr outcome;
  asio::co_spawn(*loop, run(), [loop, &outcome](std::exception_ptr error) {
    outcome = error;
    loop->stop();
  });
  loop->run();
  return outcome;
}

}  // namespace

int runCommandLine(std::vector<std::string> arguments) {
  CommandTree tree;
  auto parsed = withDefaultSubcommands(tree, std::move(arguments));
  const LocatedCommand located = locateCommand(tree, parsed);
  if (const HandParser* handParser = tree.handParserOf(*located.command)) {
    const std::vector<std::string> words(parsed.begin() + static_cast<std::ptrdiff_t>(located.end), parsed.end());
    parsed.resize(located.end);
    try {
      if (!(*handParser)(words)) parsed.emplace_back("--help");
    } catch (const UsageError& error) {
      return reportUsageError(tree, *located.command, error.what());
    }
  }
  // CLI11 takes the arguments last to first.
  std::reverse(parsed.begin(), parsed.end());
  try {
    tree.root().parse(parsed);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      tree.root().exit(error, std::cout, std::cerr);
      return kSuccess;
    }
    return reportUsageError(tree, tree.selectedCommand(), error.what());
  }
  GlobalCLIOptions::setCurrent(tree.parsedOptions());

  CLI::App& command = tree.selectedCommand();
  const CommandRun* run = tree.runOf(command);
  if (run == nullptr) {
    std::cout << tree.root().help();
    return kSuccess;
  }
  const std::exception_ptr outcome = runToEnd(*run);
  if (!outcome) return kSuccess;
  try {
    std::rethrow_exception(outcome);
  } catch (const ExitRequest& request) {
    return request.code;
  } catch (const UsageError& error) {
    return reportUsageError(tree, command, error.what());
  } catch (...) {
    return reportFailure(exceptionText(std::current_exception()));
  }
}

}  // namespace mirn::cli
