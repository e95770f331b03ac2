// Containers that end by themselves, on the runtime double: the states they
// leave, what is announced and logged, the forwarders and commands that stop
// with them, the start that brings the instance back, and ends that the
// engine's own stops and starts bring, which count for nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/container_service/container_end.h"
#include "instance_lifecycle_fixture.h"
#include "logic/container_log.h"

namespace mirn::testing {
namespace {

using runtime::InitEnd;
using runtime::testing::ContainerCallKind;

class ContainerEndsTest : public InstanceLifecycleFixture {
 protected:
  // The container's log as it reads now.
  std::vector<std::string> logLines(const std::string& id, const std::string& container) {
    const std::shared_ptr<ContainerLog> log = peer->containerLog(id, container);
    return log ? run(log->read(0)) : std::vector<std::string>{};
  }
  bool logShows(const std::string& id, const std::string& container, const std::string& line) {
    const std::vector<std::string> lines = logLines(id, container);
    return std::ranges::find(lines, line) != lines.end();
  }
  static std::vector<std::pair<std::string, std::string>> exits(const std::vector<InstanceStateUpdate>& updates) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const InstanceStateUpdate& update : updates) {
      if (update.eventType == "container_exited") found.emplace_back(update.eventType, update.message.value_or(""));
    }
    return found;
  }
};

TEST_F(ContainerEndsTest, AnEndSetsTheStatesAnnouncesLogsAndStopsWhatServedTheContainer) {
  struct Case {
    const char* name;
    // In this order; c has host port 8080.
    std::vector<std::pair<std::string, InitEnd>> ends;
    InstanceState instanceState;
    std::map<std::string, ContainerState> containerStates;
    std::vector<std::string> lines;
    bool forwarderCloses;
  };
  const std::vector<Case> cases = {
      {"c exits 0", {{"c", {0, std::nullopt}}}, InstanceState::running,
       {{"a", ContainerState::running}, {"b", ContainerState::running}, {"c", ContainerState::stopped}},
       {"c exited with status 0"}, true},
      {"c exits 3", {{"c", {3, std::nullopt}}}, InstanceState::error,
       {{"a", ContainerState::running}, {"b", ContainerState::running}, {"c", ContainerState::error}},
       {"c exited with status 3"}, true},
      {"a is killed", {{"a", {137, 9}}}, InstanceState::error,
       {{"a", ContainerState::error}, {"b", ContainerState::running}, {"c", ContainerState::running}},
       {"a was killed by signal 9"}, false},
      {"all exit 0", {{"a", {0, std::nullopt}}, {"b", {0, std::nullopt}}, {"c", {0, std::nullopt}}},
       InstanceState::stopped,
       {{"a", ContainerState::stopped}, {"b", ContainerState::stopped}, {"c", ContainerState::stopped}},
       {"a exited with status 0", "b exited with status 0", "c exited with status 0"}, true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "e-" + std::to_string(++number);
    install(threeContainers(), "webPort: 80\n", id);
    run(service->startInstance(id));
    const std::size_t closedBefore = forwarding->closes().size();
    auto updates = follow(id);
    for (const auto& [container, end] : c.ends) {
      fakeRuntime->endContainer(id + "-" + container, end);
      // Each end is recorded before the next comes.
      eventually([&] { return logShows(id, container, describeContainerEnd(container, end)); });
    }
    eventually([&] { return forwarding->closes().size() == closedBefore + (c.forwarderCloses ? 1 : 0); });

    const AppInstance shown = peer->instances().at(id);
    EXPECT_EQ(shown.state, c.instanceState);
    EXPECT_EQ(shown.containerStates, c.containerStates);
    EXPECT_EQ(shown.webURL.has_value(), c.instanceState == InstanceState::running);
    std::vector<std::pair<std::string, std::string>> expected;
    for (const std::string& line : c.lines) expected.emplace_back("container_exited", line);
    EXPECT_EQ(exits(updates.ended()), expected);
    // Nothing serves the ended containers any more.
    for (const auto& [container, end] : c.ends) {
      EXPECT_FALSE(run(service->runningContainer(id, container))) << container;
      EXPECT_FALSE(peer->containerIPs().contains(id + "-" + container)) << container;
    }
    // The recorded run stays until the next start, which clears it and boots
    // every container afresh.
    EXPECT_TRUE(peer->runningContainers(id));
    const AppInstance again = run(service->startInstance(id));
    EXPECT_EQ(again.state, InstanceState::running);
    EXPECT_TRUE(again.isFullyRunning());
    for (const char* container : {"a", "b", "c"}) {
      const std::string containerId = id + "-" + std::string(container);
      EXPECT_EQ(fakeRuntime->successfulCallCount(containerId, ContainerCallKind::createContainer), 2) << container;
      EXPECT_FALSE(fakeRuntime->containerEnded(containerId)) << container;
    }
    EXPECT_EQ(forwarding->closes().size(), closedBefore + 1);
  }
}

TEST_F(ContainerEndsTest, AStopOfAnInstanceWhoseContainersEndedSucceedsAndLeavesItStopped) {
  install(threeContainers());
  run(service->startInstance(kInstance));
  fakeRuntime->endContainer("i-1-b", {2, std::nullopt});
  eventually([&] { return peer->instances().at(kInstance).state == InstanceState::error; });
  const AppInstance stopped = run(service->stopInstance(kInstance));
  EXPECT_EQ(stopped.state, InstanceState::stopped);
  for (const auto& [name, state] : stopped.containerStates) EXPECT_EQ(state, ContainerState::stopped) << name;
  EXPECT_FALSE(peer->runningContainers(kInstance));
  EXPECT_TRUE(forwarding->listening().empty());
}

TEST_F(ContainerEndsTest, EndsThatTheEnginesOwnStepsBringCountForNothing) {
  install(threeContainers());
  run(service->startInstance(kInstance));
  auto updates = follow();
  // a ends by itself while the stop waits for b: the stop ends it anyway.
  fakeRuntime->container("i-1-b").stopGate.close();
  auto stopping = spawn(service->stopInstance(kInstance));
  fakeRuntime->container("i-1-b").stopGate.waitUntilParked();
  fakeRuntime->endContainer("i-1-a", {1, std::nullopt});
  fakeRuntime->container("i-1-b").stopGate.open();
  EXPECT_EQ(stopping.get().state, InstanceState::stopped);
  // A start that clears nothing, and a stop, end every container once more.
  run(service->startInstance(kInstance));
  run(service->stopInstance(kInstance));
  run(service->startInstance(kInstance));
  const AppInstance shown = peer->instances().at(kInstance);
  EXPECT_EQ(shown.state, InstanceState::running);
  EXPECT_TRUE(shown.isFullyRunning());
  for (const InstanceStateUpdate& update : updates.ended()) {
    EXPECT_NE(update.eventType, "container_exited") << update.message.value_or("");
    EXPECT_NE(update.instance.state, InstanceState::error) << update.eventType;
  }
}

TEST_F(ContainerEndsTest, AnEndOfAnyContainerTheStartBootedFailsTheStartAndIsShownAtOnce) {
  const std::string image = std::string("    image: ") + kImage + "\n";
  struct Case {
    const char* name;
    // The template, and the step of the start that `hold` keeps waiting
    // while `ended` ends.
    std::string compose;
    std::function<runtime::testing::Gate&()> hold;
    const char* ended;
    InitEnd end;
  };
  const std::vector<Case> cases = {
      // web's own check waits while db, of the level before, exits.
      {"earlier level during a check",
       "services:\n  db:\n" + image + "  web:\n" + image +
           "    depends_on: [db]\n    x-mirn:\n      healthChecks:\n        - {type: command, description: ready,"
           " command: [\"true\"], intervalSeconds: 1, timeoutSeconds: 5, retries: 0, startPeriodSeconds: 0}\n",
       [this]() -> runtime::testing::Gate& { return fakeRuntime->container("e-1-web").execGate; },
       "db", {9, std::nullopt}},
      // Every level is up; the forwarder of c's port waits while b is
      // killed.
      {"every level up, forwarders starting", threeContainers(),
       [this]() -> runtime::testing::Gate& { return forwarding->port(8080).gate; }, "b",
       {137, 9}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "e-" + std::to_string(++number);
    install(c.compose, "", id);
    runtime::testing::Gate& held = c.hold();
    held.close();
    auto updates = follow(id);
    auto starting = spawn(service->startInstance(id));
    held.waitUntilParked();
    fakeRuntime->endContainer(id + "-" + c.ended, c.end);
    // Shown while the start still waits at the held step.
    eventually([&] { return peer->instances().at(id).state == InstanceState::error; });
    EXPECT_EQ(peer->instances().at(id).containerStates.at(c.ended), ContainerState::error);
    EXPECT_TRUE(logShows(id, c.ended, describeContainerEnd(c.ended, c.end)));
    held.open();
    const ContainerError failure = expectContainerError([&] { starting.get(); });
    EXPECT_EQ(std::string(failure.what()),
              "Failed to start container " + std::string(c.ended) + ": " + describeContainerEnd(c.ended, c.end));
    // Nothing the start booted runs on, and it went with the start.
    const AppInstance shown = peer->instances().at(id);
    EXPECT_EQ(shown.state, InstanceState::error);
    EXPECT_FALSE(peer->runningContainers(id));
    EXPECT_TRUE(forwarding->listening().empty());
    for (const auto& [name, state] : shown.containerStates) {
      EXPECT_FALSE(leftRunning(id + "-" + name)) << name;
      EXPECT_EQ(state, name == c.ended ? ContainerState::error : ContainerState::stopped) << name;
    }
    EXPECT_EQ(exits(updates.ended()).size(), 1u);
  }
}

}  // namespace
}  // namespace mirn::testing
