// The engine's gRPC service over its Unix socket, on the runtime double:
// `ListInstances` with 1,000 instances, and 1,000 `Ping`s sent at once.
// Prints the median and 99th percentile of the call times and the number of
// failed calls; nothing is asserted.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "container_service_test_peer.h"
#include "engine_service_harness.h"
#include "instance_samples.h"
#include "wire/container_engine_client.h"

namespace {

using namespace mirn;
using Clock = std::chrono::steady_clock;

constexpr int kInstances = 1000;
constexpr int kListCalls = 200;
constexpr int kConcurrentPings = 1000;

struct Timings {
  std::vector<double> milliseconds;
  int failures = 0;
};

// Takes its values by copy, so sorting leaves the caller's order alone, and picks the nearest rank
// without interpolating. With 200 values and a fraction of 0.99, 0.99 * 199 + 0.5 is 197.51, so
// index 197 is returned. The fraction must lie between 0 and 1, or the index leaves the vector.
double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

void print(const char* name, const Timings& timings) {
  std::printf("%-40s calls %5zu  p50 %8.3f ms  p99 %8.3f ms  failures %d\n", name, timings.milliseconds.size(),
              percentile(timings.milliseconds, 0.5), percentile(timings.milliseconds, 0.99), timings.failures);
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One call after the other, each timed.
Timings listInstances(wire::ContainerEngineClientStub& stub) {
  Timings timings;
  for (int call = 0; call < kListCalls; ++call) {
    const auto start = Clock::now();
    try {
      const auto reply = wire::testing::runAwaitable(stub.listInstances(wire::v1::ListInstancesRequest()));
      // A reply with the wrong number of instances counts as a failure, just as a call that throws
      // does.
      if (reply.instances_size() != kInstances) ++timings.failures;
    } catch (const std::exception&) {
      ++timings.failures;
    }
    // Failed calls are timed too, so the printed number of calls includes them.
    timings.milliseconds.push_back(since(start));
  }
  return timings;
}

// Every ping started before the first answer, each timed from its start.
Timings concurrentPings(wire::ContainerEngineClientStub& stub) {
  Timings timings;
  std::mutex mutex;
  // The coroutines reach these locals by reference. The wait on allDone holds the function back
  // until the last ping has counted itself off.
  std::atomic<int> open = kConcurrentPings;
  std::promise<void> allDone;
  auto ping = [&]() -> asio::awaitable<void> {
    const auto start = Clock::now();
    bool failed = false;
    try {
      co_await stub.ping(wire::v1::PingRequest());
    } catch (const std::exception&) {
      // The exception must end here: if it left the coroutine, the countdown below would be
      // skipped and the wait would never return.
      failed = true;
    }
    {
      // The pings share the vector and the failure count. The time is read under the lock, so it
      // includes any wait for the lock.
      const std::lock_guard lock(mutex);
      timings.milliseconds.push_back(since(start));
      if (failed) ++timings.failures;
    }
    // Counted down only after the result is stored, so timings is complete once the promise is
    // set. The decrement is atomic: exactly one ping sees zero, and a promise can be set only
    // once.
    if (--open == 0) allDone.set_value();
  };
  for (int call = 0; call < kConcurrentPings; ++call) {
    asio::co_spawn(wire::testing::clientThreads(), ping, asio::detached);
  }
  allDone.get_future().wait();
  return timings;
}

}  // namespace

int main() {
  mirn::testing::EngineServiceHarness harness;
  harness.start();
  const ContainerServiceTestPeer peer(harness.engine->containerService());
  for (int index = 0; index < kInstances; ++index) {
    // One instance in ten runs: indexes 0, 10, up to 990 make 100 running and 900 stopped.
    peer.seedInstance(mirn::testing::sampleInstance("instance-" + std::to_string(index),
                                                    index % 10 == 0 ? InstanceState::running : InstanceState::stopped,
                                                    index));
  }
  wire::ContainerEngineClientStub stub(harness.channel);
  print("ListInstances, 1,000 instances", listInstances(stub));
  // The pings start after the listing has ended, so neither load disturbs the other's times.
  print("Ping, 1,000 at once", concurrentPings(stub));
  harness.stop();
  return 0;
}
