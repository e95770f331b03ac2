#include <CLI/CLI.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>

#include "cli/cli_error.h"
#include "cli/command_tree.h"
#include "cli/commands/commands.h"
#include "cli/decimal_option.h"
#include "cli/engine_connection.h"
#include "logic/engine_client.h"
#include "wire/rpc_error.h"

namespace mirn::cli {

namespace {

struct LogsOptions {
  std::string instance;
  bool follow = false;
  // Sent as 0 when not given: the engine then answers every line.
  std::int32_t tail = 0;
  std::string container;
  bool containerGiven = false;
};

std::string prefixFor(const std::string& container, bool prefixed) {
  return prefixed ? "[" + container + "] " : std::string();
}

// Cut at every line break, keeping empty pieces: a text that ends with a line
// break gives a last, empty line.
void printPrefixed(const std::string& text, const std::string& prefix) {
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    std::cout << prefix << text.substr(start, end == std::string::npos ? std::string::npos : end - start) << '\n';
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// One line, whole; false once standard output takes no more (its reader
// went away: SIGPIPE is ignored, so the write fails with EPIPE).
bool printFollowedLine(const std::string& prefix, const std::string& line) {
  std::cout << prefix << line << '\n' << std::flush;
  return static_cast<bool>(std::cout);
}

// A stream the engine ended with a status of its own fails with that status;
// any other break is the connection's.
[[noreturn]] void rethrowBreak(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const wire::RpcError& error) {
    if (error.code() != grpc::StatusCode::UNAVAILABLE && error.code() != grpc::StatusCode::UNKNOWN) throw;
  } catch (...) {
  }
  throw CLIError::connectionLost();
}

// The followers of one command: the first that ends early (its output gone,
// or its stream broken) ends the others.
struct Followers {
  explicit Followers(const asio::any_io_executor& executor, std::size_t count)
      : allEnded(executor, asio::steady_timer::time_point::max()), stops(count), ended(count, false), running(count) {}

  // Only followers still running are signalled: an ended one's slot may
  // name state that is gone.
  void endAll() {
    if (ending) return;
    ending = true;
    for (std::size_t i = 0; i < stops.size(); ++i) {
      if (!ended[i]) stops[i].emit(asio::cancellation_type::terminal);
    }
  }

  asio::steady_timer allEnded;
  std::vector<asio::cancellation_signal> stops;
  std::vector<bool> ended;
  std::size_t running;
  bool ending = false;
  bool outputClosed = false;
  std::exception_ptr breakage;
};

// Every follower writes whole lines, in arrival order, until its stream ends;
// the command ends when the last one has, with status 0 also when standard
// output was closed, and fails when a stream broke.
asio::awaitable<void> followLogs(std::shared_ptr<EngineClient> client, const std::string& instanceId,
                                 const std::vector<std::string>& containers, bool prefixed) {
  if (containers.empty()) co_return;
  const auto executor = co_await asio::this_coro::executor;
  auto followers = std::make_shared<Followers>(executor, containers.size());
  for (std::size_t i = 0; i < containers.size(); ++i) {
    auto print = [followers, prefix = prefixFor(containers[i], prefixed)](const std::string& line) {
      if (printFollowedLine(prefix, line)) return true;
      followers->outputClosed = true;
      return false;
    };
    auto done = [followers, i](std::exception_ptr failure) {
      followers->ended[i] = true;
      if (failure && !followers->ending) followers->breakage = failure;
      if (failure || followers->outputClosed) followers->endAll();
      if (--followers->running == 0) followers->allEnded.cancel();
    };
    asio::co_spawn(executor, client->followLogs(instanceId, containers[i], std::move(print)),
                   asio::bind_cancellation_slot(followers->stops[i].slot(), std::move(done)));
  }
  // The followers start only once this coroutine waits: the loop has one
  // thread.
  try {
    co_await followers->allEnded.async_wait(asio::use_awaitable);
  } catch (const std::system_error&) {
    // Cancelled by the last follower.
  }
  if (followers->breakage) rethrowBreak(followers->breakage);
}

asio::awaitable<void> showLogs(LogsOptions options) {
  const auto resolved = co_await resolveInstance(options.instance);
  const auto& [client, instance] = resolved;
  std::vector<std::string> containers;
  if (options.containerGiven) {
    containers.push_back(options.container);
  } else {
    for (const auto& entry : instance.containerStates) containers.push_back(entry.first);
  }
  const bool prefixed = containers.size() > 1;
  if (options.follow) {
    co_await followLogs(client, instance.id, containers, prefixed);
    co_return;
  }
  for (const auto& container : containers) {
    const auto text = co_await client->getLogs(instance.id, container, options.tail);
    if (text.empty()) continue;
    if (prefixed) {
      printPrefixed(text, prefixFor(container, true));
    } else {
      std::cout << text << '\n';
    }
  }
}

}  // namespace

void addLogsCommand(CommandTree& tree, CLI::App& app) {
  auto options = std::make_shared<LogsOptions>();
  auto& command =
      tree.addCommand(app, "logs", "View logs from an app instance.", [options] { return showLogs(*options); });
  command.add_option("instance", options->instance, "Instance name or ID.")->required();
  command.add_flag("-f,--follow", options->follow, "Follow log output.");
  addDecimalOption(command, "-t,--tail", options->tail, "Number of lines to show from the end.");
  command.add_option("--container", options->container, "Container name (defaults to all containers).")
      ->each([options](const std::string&) { options->containerGiven = true; });
}

}  // namespace mirn::cli
