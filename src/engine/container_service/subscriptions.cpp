/*
 * Gives each subscriber a stream of its own, fed by a task that runs on the service's executor and
 * not on its strand. Every subscribe method wraps a coroutine in `forward` and passes it to
 * `forwardedStream`, which starts it and cancels it when the subscriber leaves. Inside, the
 * coroutine enters the strand for whatever reads the instance maps, then passes elements on
 * through `pump` or, for statistics, samples in a loop. Errors end in the coroutine's own catch,
 * after which it finishes the stream.
 */
#include <chrono>

#include "engine/container_service/container_service.h"
#include "engine/container_service/strand_calls.h"
#include "engine/container_service/subscription_tasks.h"
#include "engine/local_network_probe.h"
#include "logic/container_log.h"

namespace mirn {

using subscription_tasks::forwardedStream;
using subscription_tasks::pump;

// Between two samples of a statistics subscription.
constexpr auto kStatisticsPause = std::chrono::seconds(1);
// The samples a statistics subscriber may leave untaken.
constexpr std::size_t kMaxStatisticsLag = 128;

// Must run on the strand, as it may insert into `stateStreams`. The first request for an id
// creates its stream and later ones share it; the returned pointer keeps the stream alive even if
// the map entry goes.
std::shared_ptr<InstanceStateStream> ContainerService::stateStreamFor(const std::string& instanceId) {
  std::shared_ptr<InstanceStateStream>& stream = stateStreams[instanceId];
  if (!stream) stream = std::make_shared<InstanceStateStream>();
  return stream;
}

asio::awaitable<std::shared_ptr<InstanceStateStream>> ContainerService::getStateStream(std::string instanceId) {
  auto body = [](std::shared_ptr<ContainerService> self,
                 std::string id) -> asio::awaitable<std::shared_ptr<InstanceStateStream>> {
    co_return self->stateStreamFor(id);
  };
  auto work = body(shared_from_this(), std::move(instanceId));
  co_return co_await onStrand(std::move(work));
}

// Delivers only changes broadcast after the task has subscribed, with no current value first. The
// id need not be known yet: its stream is created on request.
AsyncStream<AppInstance> ContainerService::subscribeToStateUpdates(std::string instanceId) {
  auto forward = [self = shared_from_this(), instanceId](AsyncStreamContinuation<AppInstance> out) {
    // `run` captures nothing and takes all it needs as parameters. The coroutine starts only after
    // `forward` has returned and this lambda is gone, so captures would dangle, while parameters
    // live in the coroutine's frame.
    auto run = [](std::shared_ptr<ContainerService> service, std::string id,
                  AsyncStreamContinuation<AppInstance> out) -> asio::awaitable<void> {
      try {
        const std::shared_ptr<InstanceStateStream> stateStream = co_await service->getStateStream(id);
        AsyncStream<InstanceStateUpdate> updates = stateStream->subscribe();
        auto pick = [](InstanceStateUpdate update) { return std::optional(std::move(update.instance)); };
        co_await pump(updates, out, pick);
      } catch (...) {
        // Cancelled: the subscriber went away.
      }
      out.finish();
    };
    return run(self, instanceId, std::move(out));
  };
  return forwardedStream<AppInstance>(dependencies_.executor, {InstanceStateStream::kMaxSubscriberLag},
                                      "A subscriber of an instance's state", std::move(forward));
}

// Starts with a snapshot of the current list, then sends a new one for each global broadcast. The
// task holds the service for as long as it runs.
AsyncStream<AllInstancesSnapshot> ContainerService::subscribeToAllInstanceStates() {
  auto forward = [self = shared_from_this()](AsyncStreamContinuation<AllInstancesSnapshot> out) {
    auto run = [](std::shared_ptr<ContainerService> service,
                  AsyncStreamContinuation<AllInstancesSnapshot> out) -> asio::awaitable<void> {
      try {
        // Registered first and the snapshot taken in the same visit, so no
        // broadcast falls between the two.
        // Optional only because results that cross the strand must have an
        // empty state.
        using Subscribed = std::optional<std::pair<AsyncStream<GlobalStateUpdate>, AllInstancesSnapshot>>;
        auto subscribe = [](std::shared_ptr<ContainerService> owner) -> asio::awaitable<Subscribed> {
          AsyncStream<GlobalStateUpdate> updates = owner->globalStateStream->subscribe();
          AllInstancesSnapshot first{owner->instancesByCreation(), owner->instanceOrder, owner->orderVersion};
          co_return Subscribed(std::in_place, std::move(updates), std::move(first));
        };
        auto visit = subscribe(service);
        Subscribed subscribed = co_await service->onStrand(std::move(visit));
        // Both names refer into `subscribed`, which must therefore outlive the pump. Updates
        // broadcast meanwhile wait in the inner subscription.
        auto& [updates, first] = *subscribed;
        // The snapshot goes out before the pump starts, so no update can overtake the older list.
        // When the subscriber has already left, the pump is skipped.
        if (out.yield(std::move(first))) {
          // A metrics refresh broadcasts an empty order with version 0, and both are copied as
          // they are, so such a snapshot says nothing about the order.
          auto pick = [](GlobalStateUpdate update) {
            return std::optional(AllInstancesSnapshot{std::move(update.instances), std::move(update.instanceOrder),
                                                      update.orderVersion});
          };
          co_await pump(updates, out, pick);
        }
      } catch (...) {
        // Cancelled: the subscriber went away.
      }
      out.finish();
    };
    return run(self, std::move(out));
  };
  return forwardedStream<AllInstancesSnapshot>(dependencies_.executor, {GlobalStateStream::kMaxSubscriberLag},
                                               "A subscriber of every instance's state", std::move(forward));
}

// Captures the change stream and not the service, so an open subscription does not keep the
// service alive, and it needs no visit to the strand.
AsyncStream<ConfigurationChangeEvent> ContainerService::subscribeToConfigurationChanges(std::string instanceId) {
  auto forward = [changes = configurationChangeStream,
                  instanceId](AsyncStreamContinuation<ConfigurationChangeEvent> out) {
    auto run = [](std::shared_ptr<ConfigurationChangeStream> source, std::string id,
                  AsyncStreamContinuation<ConfigurationChangeEvent> out) -> asio::awaitable<void> {
      try {
        AsyncStream<ConfigurationChangeEvent> events = source->subscribe();
        // An event of another instance maps to no value, which `pump` skips without ending. `id`
        // may be held by reference because it lives in the frame that awaits the pump.
        auto pick = [&id](ConfigurationChangeEvent event) {
          return event.instanceId == id ? std::optional(std::move(event)) : std::nullopt;
        };
        co_await pump(events, out, pick);
      } catch (...) {
        // Cancelled: the subscriber went away.
      }
      out.finish();
    };
    return run(changes, instanceId, std::move(out));
  };
  return forwardedStream<ConfigurationChangeEvent>(dependencies_.executor, ConfigurationChangeStream::subscriberBound(),
                                                   "A subscriber of configuration changes", std::move(forward));
}

// Samples at once, then again after each pause, until the instance no longer runs. The pause comes
// on top of the sampling time: a sample that takes 0.3 s puts 1.3 s between two starts. CPU
// baselines are shared with the statistics monitor, so a percentage covers the time since the last
// reading by either.
AsyncStream<InstanceResourceMetrics> ContainerService::subscribeToStatistics(std::string instanceId) {
  auto forward = [self = shared_from_this(), instanceId](AsyncStreamContinuation<InstanceResourceMetrics> out) {
    auto run = [](std::shared_ptr<ContainerService> service, std::string id,
                  AsyncStreamContinuation<InstanceResourceMetrics> out) -> asio::awaitable<void> {
      try {
        for (;;) {
          auto sample = service->collectStatistics(id);
          std::optional<InstanceResourceMetrics> metrics = co_await service->onStrand(std::move(sample));
          // A subscriber that went away ends the sampling.
          if (metrics && !out.yield(std::move(*metrics))) break;
          // Asked separately because an empty sample does not prove a stop: a running instance
          // whose containers gave no reading also yields none, and its subscription must go on.
          auto check = [](std::shared_ptr<ContainerService> owner, std::string instanceId) -> asio::awaitable<bool> {
            co_return owner->isRunning(instanceId);
          };
          auto stillRunning = check(service, id);
          const bool running = co_await service->onStrand(std::move(stillRunning));
          if (!running) break;
          // Slept outside the strand, so other operations proceed during the pause.
          co_await service->dependencies_.clocks->sleep(kStatisticsPause);
        }
      } catch (...) {
        // Cancelled: the subscriber went away.
      }
      out.finish();
    };
    return run(self, instanceId, std::move(out));
  };
  return forwardedStream<InstanceResourceMetrics>(dependencies_.executor, {kMaxStatisticsLag},
                                                  "A subscriber of statistics", std::move(forward));
}

// Only builds the path; whether the instance is known is not checked here.
std::string ContainerService::logsDirectoryPath(std::string instanceId) {
  return ContainerLog::logsDirectory(folders.cache, instanceId).string();
}

// Never suspends: the probe runs directly in the awaiting coroutine, without entering the strand.
asio::awaitable<bool> ContainerService::checkLocalNetwork() { co_return local_network_probe::checkPermission(); }

}  // namespace mirn
