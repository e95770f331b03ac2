#include "cli/cli_main.h"

#include <CLI/CLI.hpp>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iostream>

#include "cli/cli_error.h"
#include "cli/command_tree.h"
#include "cli/default_subcommands.h"
#include "logic/run_to_end.h"
#include "platform/exception_text.h"
#include "platform/standard_output.h"
#include "platform/unicode.h"

namespace mirn::cli {

namespace {

// A message that cannot be written is lost; the status still tells.
template <class Write>
void tellIfPossible(const Write& write) {
  try {
    write();
  } catch (const std::ios_base::failure&) {
  }
}

int reportUsageError(const CommandTree& tree, const CLI::App& command, const std::string& message) {
  tellIfPossible([&] { std::cout << std::flush; });
  tellIfPossible([&] { std::cerr << "Error: " << message << '\n' << tree.usage(command) << std::flush; });
  return kUsage;
}

// A failure's text often comes from the engine and, through it, from outside
// (a registry's answer): it is shown as printable text on one line.
int reportFailure(const std::string& message) {
  tellIfPossible([&] { std::cout << std::flush; });
  tellIfPossible([&] { std::cerr << "Error: " << printableText(message) << '\n' << std::flush; });
  return kFailure;
}

// As coreutils' tools say it; straight to fd 2, whatever std::cerr went
// through.
void reportWriteFailure(int error) {
  const std::string message = std::string("mirn: write error: ") + std::strerror(error) + "\n";
  writeOutput(STDERR_FILENO, message);
}

// How a command ended: its status, and whether that is a process session's
// own failure (ExitRequest).
struct CommandEnd {
  // From a status alone: no session's.
  CommandEnd(int status, bool ownFailure = false) : status(status), ownFailure(ownFailure) {}
  int status;
  bool ownFailure;
};

// As SIGPIPE ends coreutils' tools: their caller sees 128 + SIGPIPE, or the
// signal itself.
void endAsSigpipeWould() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &pipeSignal, nullptr);
  ::raise(SIGPIPE);
}

CommandEnd runCommand(std::vector<std::string> arguments) {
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
  const std::exception_ptr outcome = runToEnd((*run)());
  if (!outcome) return kSuccess;
  try {
    std::rethrow_exception(outcome);
  } catch (const ExitRequest& request) {
    return {request.code, request.ownFailure};
  } catch (const UsageError& error) {
    return reportUsageError(tree, command, error.what());
  } catch (const std::ios_base::failure&) {
    // A write that failed: runCommandLine tells of it.
    return kFailure;
  } catch (...) {
    return reportFailure(exceptionText(std::current_exception()));
  }
}

}  // namespace

int runCommandLine(std::vector<std::string> arguments) {
  CommandEnd end{kFailure};
  try {
    end = runCommand(std::move(arguments));
    // What is still buffered is output too.
    std::cout.flush();
    std::cerr.flush();
  } catch (const std::ios_base::failure&) {
  }
  // One report, whichever write failed first: a command stopped by it, a
  // session's copy, or the last flush.
  if (const auto error = outputFailure()) {
    reportWriteFailure(*error);
    if (end.status == kSuccess) end.status = kFailure;
  }
  // A reader that went ends the tool once the command has done its work,
  // unless a session's process had failed on its own before.
  if (!end.ownFailure && (readerHasGone(STDOUT_FILENO) || readerHasGone(STDERR_FILENO))) endAsSigpipeWould();
  return end.status;
}

}  // namespace mirn::cli
