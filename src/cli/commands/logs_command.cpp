#include <CLI/CLI.hpp>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>

#include "cli/command_tree.h"
#include "cli/commands/commands.h"
#include "cli/engine_connection.h"
#include "logic/engine_client.h"
#include "platform/async_stream.h"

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

asio::awaitable<void> printFollowed(AsyncStream<std::string> stream, std::string prefix) {
  while (auto line = co_await stream.next()) std::cout << prefix << *line << '\n' << std::flush;
}

// Every follower writes whole lines, in arrival order, until its stream ends;
// the command ends when the last one has.
asio::awaitable<void> followLogs(EngineClient& client, const std::string& instanceId,
                                 const std::vector<std::string>& containers, bool prefixed) {
  std::vector<std::pair<AsyncStream<std::string>, std::string>> streams;
  for (const auto& container : containers) {
    if (auto stream = client.subscribeToLogs(instanceId, container)) {
      streams.emplace_back(std::move(*stream), prefixFor(container, prefixed));
    }
  }
  const auto executor = co_await asio::this_coro::executor;
  auto allEnded = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto running = std::make_shared<std::size_t>(streams.size());
  for (auto& [stream, prefix] : streams) {
    asio::co_spawn(executor, printFollowed(std::move(stream), prefix), [running, allEnded](std::exception_ptr) {
      if (--*running == 0) allEnded->cancel();
    });
  }
  if (*running == 0) co_return;
  try {
    co_await allEnded->async_wait(asio::use_awaitable);
  } catch (const std::system_error&) {
    // Cancelled by the last follower.
  }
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
    co_await followLogs(*client, instance.id, containers, prefixed);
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
  command.add_option("-t,--tail", options->tail, "Number of lines to show from the end.");
  command.add_option("--container", options->container, "Container name (defaults to all containers).")
      ->each([options](const std::string&) { options->containerGiven = true; });
}

}  // namespace mirn::cli
