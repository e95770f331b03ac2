/*
 * Exercises the createInstance overload that takes no port overrides, and the way errors travel
 * out of awaited operations. RecordingService stands in for a real service: it stores the
 * arguments that reach the full createInstance and can be told to throw. run() drives one
 * coroutine on its own io_context until it ends, then returns its value or rethrows its exception.
 * The tests start an operation through run() and afterwards inspect the recorded arguments or the
 * caught error.
 */
#include "models/container_service_protocol.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include <stdexcept>

#include "models/container_error.h"
#include "sample_instance.h"

namespace mirn {
namespace {

// Serves createInstance and startInstance; every other operation is outside
// what these tests use.
class RecordingService final : public ContainerServiceProtocol {
 public:
  using ContainerServiceProtocol::createInstance;

  // Stays nullopt until createInstance has run, so a test can tell a call that passed an empty map
  // from a call that never arrived.
  std::optional<PortOverrides> receivedPortOverrides;
  std::optional<VariableValues> receivedVariables;
  // Must be set before the call. It takes effect after the arguments have been recorded, so they
  // can be inspected even when creation fails.
  bool failCreate = false;

  // The parameters are taken by value, so the coroutine frame owns them and they stay valid across
  // the suspension below.
  asio::awaitable<AppInstance> createInstance(std::string, std::string, std::string, std::string name, std::string,
                                              VariableValues variables, PortOverrides portOverrides) override {
    // Posting to the executor suspends the coroutine, and the rest runs later from the io_context
    // loop. Callers are thus tested against an operation that really suspends, not one that
    // finishes inside the call.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    receivedVariables = std::move(variables);
    receivedPortOverrides = std::move(portOverrides);
    // Thrown after resumption, so the exception has to pass through co_await into the awaiting
    // coroutine instead of leaving the initial call.
    if (failCreate) throw ContainerError::templateNotFound("missing");
    co_return testing::sampleInstance(std::move(name));
  }

  // The co_await alone makes this a coroutine; it needs no co_return because it always ends with
  // the exception, which carries the id it was given.
  asio::awaitable<AppInstance> startInstance(std::string instanceId) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw ContainerError::instanceNotFound(instanceId);
  }

  // The remaining overrides are plain functions, not coroutines: unused() throws at the call
  // itself, before an awaitable or stream exists.
  AsyncStream<InstallProgressUpdate> installInstance(std::string, std::string, std::string, Uuid, PortOverrides,
                                                     std::vector<InstallEnvironmentOverride>, VariableValues,
                                                     bool) override {
    return unused<AsyncStream<InstallProgressUpdate>>();
  }
  asio::awaitable<ImageInfo> pullImage(std::string) override { return unused<asio::awaitable<ImageInfo>>(); }
  asio::awaitable<std::vector<ResolvedPort>> getPortConfiguration(std::string) override {
    return unused<asio::awaitable<std::vector<ResolvedPort>>>();
  }
  asio::awaitable<PortConfigurationResult> setPortConfiguration(std::string, std::vector<ResolvedPort>) override {
    return unused<asio::awaitable<PortConfigurationResult>>();
  }
  asio::awaitable<std::vector<ResolvedEnvironmentVariable>> getEnvConfiguration(std::string) override {
    return unused<asio::awaitable<std::vector<ResolvedEnvironmentVariable>>>();
  }
  asio::awaitable<EnvConfigurationResult> setEnvConfiguration(std::string,
                                                              std::vector<ResolvedEnvironmentVariable>) override {
    return unused<asio::awaitable<EnvConfigurationResult>>();
  }
  asio::awaitable<std::vector<ResolvedResourceLimits>> getResourceConfiguration(std::string) override {
    return unused<asio::awaitable<std::vector<ResolvedResourceLimits>>>();
  }
  asio::awaitable<ResourceConfigurationResult> setResourceConfiguration(std::string,
                                                                        std::vector<ResolvedResourceLimits>) override {
    return unused<asio::awaitable<ResourceConfigurationResult>>();
  }
  asio::awaitable<AppInstance> stopInstance(std::string) override { return unused<asio::awaitable<AppInstance>>(); }
  asio::awaitable<void> removeInstance(std::string, bool) override { return unused<asio::awaitable<void>>(); }
  asio::awaitable<std::vector<AppInstance>> listInstances() override {
    return unused<asio::awaitable<std::vector<AppInstance>>>();
  }
  asio::awaitable<AppInstance> setAutoStart(std::string, bool) override {
    return unused<asio::awaitable<AppInstance>>();
  }
  asio::awaitable<AppInstance> renameInstance(std::string, std::string) override {
    return unused<asio::awaitable<AppInstance>>();
  }
  asio::awaitable<AppInstance> dismissNotice(std::string, std::string) override {
    return unused<asio::awaitable<AppInstance>>();
  }
  asio::awaitable<AppInstance> restoreAllNotices(std::string) override {
    return unused<asio::awaitable<AppInstance>>();
  }
  asio::awaitable<std::string> getLogs(std::string, std::string, std::int64_t) override {
    return unused<asio::awaitable<std::string>>();
  }
  std::optional<AsyncStream<std::string>> subscribeToLogs(std::string, std::string) override {
    return unused<std::optional<AsyncStream<std::string>>>();
  }
  asio::awaitable<bool> imageExists(std::string) override { return unused<asio::awaitable<bool>>(); }
  AsyncStream<AppInstance> subscribeToStateUpdates(std::string) override {
    return unused<AsyncStream<AppInstance>>();
  }
  AsyncStream<AllInstancesSnapshot> subscribeToAllInstanceStates() override {
    return unused<AsyncStream<AllInstancesSnapshot>>();
  }
  asio::awaitable<InstanceOrderResult> setInstanceOrder(std::vector<std::string>) override {
    return unused<asio::awaitable<InstanceOrderResult>>();
  }
  AsyncStream<InstanceResourceMetrics> subscribeToStatistics(std::string) override {
    return unused<AsyncStream<InstanceResourceMetrics>>();
  }
  AsyncStream<ConfigurationChangeEvent> subscribeToConfigurationChanges(std::string) override {
    return unused<AsyncStream<ConfigurationChangeEvent>>();
  }
  std::string logsDirectoryPath(std::string) override { return unused<std::string>(); }
  asio::awaitable<bool> checkLocalNetwork() override { return unused<asio::awaitable<bool>>(); }

 private:
  // T only makes the return expression fit each signature. No T is ever built, so it need not be
  // default-constructible.
  template <class T>
  [[noreturn]] static T unused() {
    throw std::logic_error("not used by these tests");
  }
};

template <class T>
T run(asio::awaitable<T> operation) {
  asio::io_context context;
  // co_spawn queues the operation on the context; its body makes no progress until run() is
  // called.
  auto result = asio::co_spawn(context, std::move(operation), asio::use_future);
  context.run();
  // Must come after context.run(), which returns once no work is left. On this single thread an
  // earlier get() would wait forever. An exception from the coroutine is rethrown here.
  return result.get();
}

TEST(ContainerServiceProtocol, CreateWithoutPortOverridesForwardsAnEmptyMap) {
  RecordingService service;
  // Six arguments select the overload without port overrides. The using-declaration in
  // RecordingService keeps it visible, as the seven-parameter override would otherwise hide it.
  const auto instance = run(service.createInstance("t", "1.0.0", "i1", "Notes", "/data/i1", {{"KEY", "v"}}));

  EXPECT_EQ(instance, testing::sampleInstance("Notes"));
  // Fails for nullopt as well as for a map with entries, so it proves both that the full
  // createInstance was reached and what it received.
  EXPECT_EQ(service.receivedPortOverrides, ContainerServiceProtocol::PortOverrides{});
  EXPECT_EQ(service.receivedVariables, (ContainerServiceProtocol::VariableValues{{"KEY", "v"}}));
}

TEST(ContainerServiceProtocol, CreateWithoutPortOverridesPassesTheErrorOn) {
  RecordingService service;
  service.failCreate = true;
  try {
    run(service.createInstance("t", "1.0.0", "i1", "Notes", "/data/i1", {}));
    // Reached only if no exception came out. An exception of another type is not caught below, and
    // GoogleTest reports it as a failure.
    FAIL() << "created";
  } catch (const ContainerError& error) {
    EXPECT_EQ(error.kind(), ContainerError::Kind::templateNotFound);
    EXPECT_EQ(error.errorDescription(), "Template not found: missing");
  }
}

TEST(ContainerServiceProtocol, ErrorsOfAwaitedOperationsReachTheCaller) {
  RecordingService service;
  // Calling through the base reference tests the virtual interface that callers see, not the
  // concrete class.
  ContainerServiceProtocol& operations = service;
  std::string description;
  // The captures live in the closure object, not in the coroutine frame. The temporary closure
  // lasts until the end of this full expression, by which time run() has finished; keeping the
  // awaitable and running it in a later statement would leave the captures dangling.
  run([&]() -> asio::awaitable<int> {
    try {
      co_await operations.startInstance("gone");
    } catch (const ContainerError& error) {
      description = error.what();
    }
    // The value is not used; it only gives run() a result to return.
    co_return 0;
  }());
  EXPECT_EQ(description, "Instance not found: gone");
}

}  // namespace
}  // namespace mirn
