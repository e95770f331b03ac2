#include <unistd.h>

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
#include "cli/command_options.h"
#include "cli/command_tree.h"
#include "cli/commands/commands.h"
#include "cli/container_log_follow.h"
#include "cli/engine_connection.h"
#include "cli/output_reader.h"
#include "logic/engine_client.h"
#include "platform/exception_text.h"
#include "platform/logger.h"
#include "platform/standard_output.h"
#include "wire/rpc_error.h"

namespace mirn::cli {

namespace {

struct LogsOptions {
  std::string instance;
  bool follow = false;
  // Sent as 0 when not given: the engine then answers every line.
  std::int32_t tail = 0;
  std::string container;
  std::optional<CommandOption> containerOption;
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

// One line, whole; false once standard output takes no more: its reader
// went away (SIGPIPE is ignored, so the write fails with EPIPE), or the
// write failed, which the tool's status tells.
bool printFollowedLine(const std::string& prefix, const std::string& line) {
  try {
    std::cout << prefix << line << '\n' << std::flush;
  } catch (const std::ios_base::failure&) {
    return false;
  }
  return !readerHasGone(STDOUT_FILENO);
}

// Silent unless MIRN_LOG_LEVEL is set, as every logger of the tool.
const Logger& logger() {
  static const Logger shared("software.quorvantic.Mirn", "LogsCommand");
  return shared;
}

// gRPC answers UNAVAILABLE or UNKNOWN when the connection breaks under a
// call, and a failure that is no status at all (no socket, a transport
// failure) is the connection's too. Any other status is the engine's own
// answer for that one stream.
bool isConnectionBreak(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const wire::RpcError& error) {
    return error.code() == grpc::StatusCode::UNAVAILABLE || error.code() == grpc::StatusCode::UNKNOWN;
  } catch (...) {
    return true;
  }
}

// The followers of one command and the watch of its output. A follower that
// fell behind follows again (followContainerLog); one whose stream the engine
// ends with another status of its own ends alone; a closed output or a broken
// connection ends them all.
struct Followers {
  explicit Followers(const asio::any_io_executor& executor, std::size_t count)
      : allEnded(executor, asio::steady_timer::time_point::max()),
        stops(count),
        ended(count, false),
        following(count),
        running(count + 1) {}

  // Only followers still running are signalled: an ended one's slot may
  // name state that is gone.
  void endAll() {
    if (ending) return;
    ending = true;
    for (std::size_t i = 0; i < stops.size(); ++i) {
      if (!ended[i]) stops[i].emit(asio::cancellation_type::terminal);
    }
  }

  // A follower has ended: the last one also ends the watch of the output.
  void followerEnded(std::size_t index) {
    ended[index] = true;
    if (outputClosed) endAll();
    if (--following == 0 && watching) watchStop.emit(asio::cancellation_type::terminal);
    oneEnded();
  }

  void watchEnded(bool readerGone) {
    watching = false;
    if (readerGone) {
      outputClosed = true;
      endAll();
    }
    oneEnded();
  }

  // The command goes on until every follower and the watch have ended.
  void oneEnded() {
    if (--running == 0) allEnded.cancel();
  }

  asio::steady_timer allEnded;
  std::vector<asio::cancellation_signal> stops;
  std::vector<bool> ended;
  asio::cancellation_signal watchStop;
  bool watching = true;
  std::size_t following;
  std::size_t running;
  bool ending = false;
  bool outputClosed = false;
  bool connectionLost = false;
};

// Every follower writes whole lines, in arrival order, until its stream ends;
// the command ends when the last one has, and fails when the connection
// broke (or, through runCommandLine, when a write failed, or as SIGPIPE would
// end it when standard output's reader went away).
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
    auto done = [followers, i, key = instanceId + "/" + containers[i]](std::exception_ptr failure) {
      // A message that could not be written: the output takes no more.
      if (failure && isOutputFailure(failure)) {
        followers->outputClosed = true;
      } else if (failure && !followers->ending) {
        // Failures after the end of all are the cancellations that ended them.
        logger().error("Stream logs error for " + key + ": " + exceptionText(failure));
        if (isConnectionBreak(failure)) {
          followers->connectionLost = true;
          followers->endAll();
        }
      }
      followers->followerEnded(i);
    };
    asio::co_spawn(executor, followContainerLog(client, instanceId, containers[i], std::move(print)),
                   asio::bind_cancellation_slot(followers->stops[i].slot(), std::move(done)));
  }
  auto watchDone = [followers](const std::exception_ptr& failure, bool readerGone) {
    followers->watchEnded(!failure && readerGone);
  };
  asio::co_spawn(executor, outputReaderGone(),
                 asio::bind_cancellation_slot(followers->watchStop.slot(), std::move(watchDone)));
  // The followers and the watch start only once this coroutine waits: the
  // loop has one thread.
  try {
    co_await followers->allEnded.async_wait(asio::use_awaitable);
  } catch (const std::system_error&) {
    // Cancelled by the last to end.
  }
  if (followers->connectionLost) throw CLIError::connectionLost();
}

asio::awaitable<void> showLogs(LogsOptions options) {
  const auto resolved = co_await resolveInstance(options.instance);
  const auto& [client, instance] = resolved;
  std::vector<std::string> containers;
  if (options.containerOption->given()) {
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
  addOption(command, "instance", options->instance, "Instance name or ID.").required();
  addFlag(command, "-f,--follow", options->follow, "Follow log output.");
  addOption(command, "-t,--tail", options->tail, "Number of lines to show from the end.");
  options->containerOption =
      addOption(command, "--container", options->container, "Container name (defaults to all containers).");
}

}  // namespace mirn::cli
