// An instance's stop and the teardown of a failed start on the runtime
// double: the reverse order, a container that will not stop, a stop during a
// start, and what a stop leaves.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "instance_lifecycle_fixture.h"
#include "platform/worker_pool.h"
#include "runtime/errors.h"

namespace mirn::testing {
namespace {

using runtime::testing::ContainerCallKind;

// Drives an instance's stop, and the teardown used after a failed start, against a fake container
// runtime, then compares three views of the result: what the service returns or throws, what the
// test peer still has recorded, and which calls the runtime saw. Each test installs a template
// first, since a stop of an unknown id is an error. Failures are planted through a container's
// stopFailure, and timing is fixed by gates. A gate has to be closed before the operation that
// should park there and opened before that operation's future is read, or the read would block.
class InstanceStopTest : public InstanceLifecycleFixture {};

// The instance is installed but not started, so there is nothing to stop, yet both events are
// still sent and the state returned is stopped.
TEST_F(InstanceStopTest, AStoppedInstanceGoesThroughEveryStep) {
  install(threeContainers());
  auto updates = follow();
  const AppInstance stopped = run(service->stopInstance(kInstance));
  EXPECT_EQ(stopped.state, InstanceState::stopped);
  EXPECT_EQ(updates.endedEvents(), (std::vector<std::string>{"instance_stopping", "instance_stopped"}));
  EXPECT_EQ(expectContainerError([&] { run(service->stopInstance("ghost")); }).kind(),
            ContainerError::Kind::instanceNotFound);
}

TEST_F(InstanceStopTest, AnEmptyEntryStopsNothingAndGoes) {
  install(threeContainers());
  // Records an entry that exists but lists no containers, which is not the same as having no
  // entry. The stop must accept the empty list, log a count of 0 and still remove the entry
  // itself.
  peer->setRunningContainers(kInstance, {});
  ::testing::internal::CaptureStderr();
  run(service->stopInstance(kInstance));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Stopping 0 containers in reverse order"), std::string::npos);
  EXPECT_FALSE(peer->runningContainers(kInstance));
}

TEST_F(InstanceStopTest, ContainersStopLastStartedFirstAndWhatTheyHadIsForgotten) {
  install(threeContainers(), "webPort: 80\n");
  const AppInstance started = run(service->startInstance(kInstance));
  // Fatal on purpose: unless a URL is present before the stop, finding none afterwards would prove
  // nothing.
  ASSERT_EQ(started.webURL, "http://localhost:8080");
  peer->setCPUSample("i-1-a");
  // A key outside the instance. Only i-1-a may go with the stop, so clearing every sample would
  // fail the comparison below.
  peer->setCPUSample("other-a");
  ::testing::internal::CaptureStderr();
  const AppInstance stopped = run(service->stopInstance(kInstance));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The start order is a, b, c, so the stops must come as c, b, a.
  EXPECT_EQ(calls(ContainerCallKind::stop), (std::vector<std::string>{"i-1-c", "i-1-b", "i-1-a"}));
  EXPECT_EQ(stopped.state, InstanceState::stopped);
  EXPECT_FALSE(stopped.webURL);
  EXPECT_TRUE(stopped.portConflicts.empty());
  for (const auto& [name, state] : stopped.containerStates) EXPECT_EQ(state, ContainerState::stopped) << name;
  EXPECT_EQ(peer->instances().at(kInstance).state, InstanceState::stopped);
  EXPECT_TRUE(peer->containerIPs().empty());
  EXPECT_EQ(peer->cpuSampleKeys(), std::set<std::string>{"other-a"});
  EXPECT_FALSE(peer->runningContainers(kInstance));
  // Registered and logged still.
  EXPECT_TRUE(fakeRuntime->containerRecord("i-1-a"));
  EXPECT_TRUE(peer->containerLog(kInstance, "a"));
  EXPECT_NE(log.find("Stopping instance: i-1"), std::string::npos);
  EXPECT_NE(log.find("Instance stopped successfully: i-1 name"), std::string::npos);
}

// With b failing, the reverse order gives: c stops, b throws, a is not stopped. The instance
// therefore goes back to running with mixed container states, and the error carries the instance's
// name and the runtime's own text.
TEST_F(InstanceStopTest, AContainerThatWillNotStopFailsTheStopLeavesWhatIsAndARepeatTriesAgain) {
  install(threeContainers());
  run(service->startInstance(kInstance));
  auto updates = follow();
  fakeRuntime->container("i-1-b").stopFailure =
      std::make_exception_ptr(runtime::RuntimeError(runtime::RuntimeErrorCode::timeout, "still running"));
  const ContainerError error = expectContainerError([&] { run(service->stopInstance(kInstance)); });
  EXPECT_EQ(error.kind(), ContainerError::Kind::stopFailed);
  EXPECT_EQ(error.subject(), "i-1 name");
  EXPECT_NE(error.underlying().find("still running"), std::string::npos);
  EXPECT_EQ(fakeRuntime->successfulCallCount("i-1-a", ContainerCallKind::stop), 0);
  // The list keeps all three names, c included although it has stopped. This is why the repeat
  // asks c to stop a second time.
  EXPECT_EQ(peer->runningContainers(kInstance), (std::vector<std::string>{"i-1-a", "i-1-b", "i-1-c"}));
  // c stopped, with its forwarder; b and a run on.
  const AppInstance left = peer->instances().at(kInstance);
  EXPECT_EQ(left.state, InstanceState::running);
  EXPECT_EQ(left.containerStates, (std::map<std::string, ContainerState>{{"a", ContainerState::running},
                                                                          {"b", ContainerState::running},
                                                                          {"c", ContainerState::stopped}}));
  EXPECT_EQ(peer->portForwarderCount(kInstance), 0u);
  const std::vector<InstanceStateUpdate> sent = updates.ended();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().eventType, "stop_failed");
  EXPECT_EQ(sent.back().instance.state, InstanceState::running);
  // b, which did not stop, is watched again: its end counts as any other.
  fakeRuntime->endContainer("i-1-b", {3, std::nullopt});
  // The end of a container is noticed asynchronously, so the state is polled, not read once.
  eventually([&] { return peer->instances().at(kInstance).state == InstanceState::error; });
  EXPECT_EQ(peer->instances().at(kInstance).containerStates.at("b"), ContainerState::error);

  fakeRuntime->container("i-1-b").stopFailure = nullptr;
  run(service->stopInstance(kInstance));
  // callCount includes the first, failed stop of the instance: one call for c then and one in the
  // repeat. For a, only the repeat succeeded, hence 1.
  EXPECT_EQ(fakeRuntime->callCount("i-1-c", ContainerCallKind::stop), 2);
  EXPECT_EQ(fakeRuntime->successfulCallCount("i-1-a", ContainerCallKind::stop), 1);
}

TEST_F(InstanceStopTest, AStopDuringTheChecksWaitsForTheStartAndCancelsIt) {
  const std::string image = std::string("    image: ") + kImage + "\n";
  install("services:\n  web:\n" + image +
          "    x-mirn:\n      healthChecks:\n        - {type: command, description: ready, command: [\"true\"],"
          " intervalSeconds: 1, timeoutSeconds: 5, retries: 0, startPeriodSeconds: 0}\n");
  runtime::testing::Gate& checks = fakeRuntime->container("i-1-web").execGate;
  checks.close();
  auto updates = follow();
  auto starting = spawn(service->startInstance(kInstance));
  // The start must be inside its check before the stop is issued; otherwise the stop could arrive
  // earlier and take another path.
  checks.waitUntilParked();
  auto stopping = spawn(service->stopInstance(kInstance));
  // The instance stops counting as starting while its check is still parked. This shows that the
  // cancellation has been taken in, so the poll that follows proves the stop is waiting for the
  // start to unwind.
  eventually([&] { return !peer->isStarting(kInstance); });
  EXPECT_EQ(stopping.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  checks.open();
  const ContainerError cancelled = expectContainerError([&] { starting.get(); });
  EXPECT_EQ(std::string(cancelled.what()), "Failed to start container i-1: Startup was cancelled");
  const AppInstance stopped = stopping.get();
  EXPECT_EQ(stopped.state, InstanceState::stopped);
  EXPECT_FALSE(leftRunning("i-1-web"));

  const std::vector<InstanceStateUpdate> sent = updates.ended();
  const auto cancelling = std::find_if(sent.begin(), sent.end(), [](const InstanceStateUpdate& update) {
    return update.eventType == "instance_stopping";
  });
  // Fatal because the iterator is used for arithmetic below.
  ASSERT_NE(cancelling, sent.end());
  EXPECT_EQ(cancelling->message, "Cancelling startup");
  // Exactly three events remain from the first instance_stopping on: the cancellation, the stop
  // proper, which reuses the event type with another message, and instance_stopped.
  ASSERT_EQ(sent.end() - cancelling, 3);
  EXPECT_EQ((cancelling + 1)->message, "Stopping instance");
  EXPECT_EQ((cancelling + 2)->eventType, "instance_stopped");
}

TEST_F(InstanceStopTest, TheTeardownStopsWhatStartedAndDeletesEveryContainerOfTheTemplate) {
  install(threeContainers());
  run(service->startInstance(kInstance));
  const ContainerService::LoadedTemplate loaded = service->loadTemplate("app").value();
  const std::vector<std::shared_ptr<runtime::ContainerHandle>> handles = peer->runningHandles(kInstance);
  // The handles are indexed below, so a shorter list must end the test here.
  ASSERT_EQ(handles.size(), 3u);

  // Without handles nothing is touched, registrations and keys included.
  peer->setCPUSample("i-1-a");
  run(peer->tearDownContainers({}, kInstance, loaded));
  EXPECT_TRUE(fakeRuntime->containerRecord("i-1-a"));
  EXPECT_EQ(peer->cpuSampleKeys(), std::set<std::string>{"i-1-a"});
  EXPECT_EQ(peer->containerIPs().size(), 3u);

  // With the first two: b will not stop, a still does, and all three go.
  fakeRuntime->container("i-1-b").stopFailure =
      std::make_exception_ptr(runtime::RuntimeError(runtime::RuntimeErrorCode::timeout, "still running"));
  ::testing::internal::CaptureStderr();
  // The handles decide what is stopped, the template what is deleted. The handle of c is held
  // back, so c gets no stop call but its record still goes. Unlike a stop of the instance, b's
  // failure is logged, not thrown, and a is stopped regardless.
  run(peer->tearDownContainers({handles[0], handles[1]}, kInstance, loaded));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Tearing down 2 container(s) for instance i-1"), std::string::npos);
  EXPECT_NE(log.find("Failed to stop container during teardown: "), std::string::npos);
  EXPECT_EQ(fakeRuntime->successfulCallCount("i-1-a", ContainerCallKind::stop), 1);
  EXPECT_EQ(fakeRuntime->callCount("i-1-c", ContainerCallKind::stop), 0);
  for (const char* id : {"i-1-a", "i-1-b", "i-1-c"}) EXPECT_FALSE(fakeRuntime->containerRecord(id)) << id;
  EXPECT_TRUE(peer->containerIPs().empty());
  EXPECT_TRUE(peer->cpuSampleKeys().empty());
}

TEST_F(InstanceStopTest, StopsParkedAtTheirGatesDoNotHoldUpAnotherInstancesSave) {
  // One stop per hardware thread, but at least 4, as hardware_concurrency may return 0 when it is
  // unknown: 8 threads give 8 stops, 2 give 4. If each parked stop held a thread, a pool of that
  // size would have none left for the save.
  const std::size_t parkedStops = std::max(4u, std::thread::hardware_concurrency());
  const std::string image = std::string("    image: ") + kImage + "\n";
  std::vector<std::future<AppInstance>> stops;
  for (std::size_t i = 0; i < parkedStops; ++i) {
    const std::string id = "s-" + std::to_string(i);
    install("services:\n  web:\n" + image, "", id);
    run(service->startInstance(id));
    // Closed only after the start has finished and before the stop is spawned, so that each stop
    // is sure to park.
    fakeRuntime->container(id + "-web").stopGate.close();
    stops.push_back(spawn(service->stopInstance(id)));
  }
  for (std::size_t i = 0; i < parkedStops; ++i) {
    // All stops must be parked at once before the other instance is saved, or the save might run
    // while threads are still free.
    fakeRuntime->container("s-" + std::to_string(i) + "-web").stopGate.waitUntilParked();
  }
  install("services:\n  web:\n" + image, "", "other");
  EXPECT_TRUE(run(service->setAutoStart("other", true)).autoStart);
  // The gates open only after the save has returned, which shows that it needed none of the stops
  // to finish.
  for (std::size_t i = 0; i < parkedStops; ++i) fakeRuntime->container("s-" + std::to_string(i) + "-web").stopGate.open();
  for (auto& stop : stops) EXPECT_EQ(stop.get().state, InstanceState::stopped);
}

}  // namespace
}  // namespace mirn::testing
