#include "cli/engine_connection.h"

#include <sys/stat.h>

#include <asio/basic_waitable_timer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

#include "cli/cli_error.h"
#include "cli/global_options.h"
#include "logic/engine_client.h"
#include "platform/clocks.h"
#include "platform/private_directory.h"
#include "platform/unicode.h"

namespace mirn::cli {

namespace {

constexpr auto kConnectionLimit = std::chrono::seconds(3);

asio::awaitable<void> pingOnce(std::shared_ptr<EngineClient> client) { co_await client->ping(); }

// Follows links: a link to a socket that is gone counts as no socket.
bool fileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

asio::awaitable<void> withinConnectionLimit(asio::awaitable<void> operation) {
  const auto executor = co_await asio::this_coro::executor;
  asio::basic_waitable_timer<ContinuousClock> timer(executor, kConnectionLimit);
  // The first to finish wins; the group cancels the other and waits for it,
  // so no call or timer outlives this function.
  auto [order, operationError, timerError] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(operation), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timerError;
  if (order[0] != 0) throw CLIError::engineNotRunning();
  if (operationError) std::rethrow_exception(operationError);
}

asio::awaitable<std::shared_ptr<EngineClient>> makeEngineClient(std::optional<std::string> socket) {
  const std::string path = socket ? *socket : EngineClient::defaultSocketPath();
  if (!fileExists(path)) throw CLIError::engineNotRunning();

  const auto executor = co_await asio::this_coro::executor;
  auto client = EngineClient::create(executor, path);
  bool answered = false;
  try {
    co_await withinConnectionLimit(pingOnce(client));
    answered = true;
  } catch (const SocketDirectoryError&) {
    // The engine's link leads where another user may have put sockets.
    throw;
  } catch (...) {
    // Whatever else failed, the engine is not there for the tool.
  }
  if (!answered) throw CLIError::engineNotRunning();
  co_return client;
}

asio::awaitable<std::pair<std::shared_ptr<EngineClient>, AppInstance>> resolveInstance(std::string identifier) {
  auto client = co_await makeEngineClient(GlobalCLIOptions::current().socket);
  const auto instances = co_await client->listInstances();
  auto instance = matchInstance(identifier, instances);
  co_return std::pair{std::move(client), std::move(instance)};
}

AppInstance matchInstance(const std::string& identifier, const std::vector<AppInstance>& instances) {
  // Every id begins with the empty text: it would pick the only instance.
  if (identifier.empty()) throw CLIError::instanceNotFound(identifier);
  for (const auto& instance : instances) {
    if (instance.id == identifier) return instance;
  }
  const std::string lowered = lowercased(identifier);
  std::vector<const AppInstance*> byName;
  std::vector<const AppInstance*> byPrefix;
  for (const auto& instance : instances) {
    if (lowercased(instance.name) == lowered) byName.push_back(&instance);
    if (instance.id.rfind(identifier, 0) == 0) byPrefix.push_back(&instance);
  }
  if (byName.size() == 1) return *byName.front();
  if (byPrefix.size() == 1) return *byPrefix.front();
  if (byPrefix.size() > 1 || byName.size() > 1) throw CLIError::ambiguousInstance(identifier);
  throw CLIError::instanceNotFound(identifier);
}

}  // namespace mirn::cli
