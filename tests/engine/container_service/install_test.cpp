/*
 * Installs small templates through the service and checks them from two sides: the install's own
 * stream of updates and the global events sent beside it. A test usually subscribes to the events,
 * starts the install, drains its stream and only then reads the events, because that reading
 * closes their stream. Where a removal meets an install, a gate on the start, the pulls, the
 * strand or the file writes holds the work at a known point until the other side is in place.
 * Stored state, order file and data folder are checked afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "container_service_fixture.h"
#include "models/container_error.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

// The service gets this id as a parsed Uuid, while the tests look it up as text in maps, events
// and folder names. It must therefore be spelled as the service spells it, in upper case.
constexpr const char* kInstanceId = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";

// What a test compares of a progress update.
struct Step {
  InstallPhase phase;
  double progress;
  std::string message;
  // Compares the progress exactly and without a tolerance, so the expected numbers must be the
  // very doubles that the service computes.
  friend bool operator==(const Step&, const Step&) = default;
};

// GoogleTest uses this to print steps that differ. The phase's value serves as the index into its
// table of cases, so the table must be in the order of the enum's values.
std::ostream& operator<<(std::ostream& out, const Step& step) {
  return out << RawEnum<InstallPhase>::cases[static_cast<std::size_t>(step.phase)].second << " " << step.progress
             << " '" << step.message << "'";
}

// Every test here installs under the same fixed id, so a test with several rounds has to clear the
// data folder and start the service again between them.
class InstallTest : public ContainerServiceFixture {
 protected:
  // The template `four` names alpine:3 twice, to show what a repeated image does. `none` has
  // nothing to pull. The health check of `checked` has no retries and no start period, so a single
  // failing run is enough to fail a start.
  void SetUp() override {
    writeTemplate("four",
                  "services:\n"
                  "  a:\n    image: alpine:3\n"
                  "  b:\n    image: busybox:1.35\n"
                  "  c:\n    image: alpine:3\n"
                  "  d:\n    image: redis:7\n    ports: [\"6379:6379\"]\n");
    writeTemplate("none", "services: {}\n");
    writeTemplate("env",
                  "services:\n  web:\n    image: busybox:1.35\n"
                  "    environment:\n      GREETING: hi\n      OTHER: x\n");
    writeTemplate("checked",
                  "services:\n  web:\n    image: busybox:1.35\n"
                  "    x-mirn:\n      healthChecks:\n        - {type: command, description: ready, command: [\"true\"],"
                  " intervalSeconds: 1, timeoutSeconds: 5, retries: 0, startPeriodSeconds: 0}\n");
    startWithSnapshots();
  }

  // Asks for version "0.1", which differs from the catalog's, so that a test can see which one is
  // stored. The call returns while the install is still under way: drain the stream to wait for
  // its end.
  AsyncStream<InstallProgressUpdate> install(const std::string& templateId,
                                             ContainerServiceProtocol::PortOverrides ports = {},
                                             std::vector<InstallEnvironmentOverride> environment = {},
                                             bool startImmediately = false) {
    return service->installInstance(templateId, "0.1", "My app", *Uuid::parse(kInstanceId), std::move(ports),
                                    std::move(environment), {}, startImmediately);
  }

  // Every update up to the end of the stream.
  std::vector<InstallProgressUpdate> drain(AsyncStream<InstallProgressUpdate>& stream) {
    // The coroutine refers to its lambda's capture for as long as it runs. The lambda is therefore
    // kept in a named variable that lives until run() has returned.
    auto all = [&stream]() -> asio::awaitable<std::vector<InstallProgressUpdate>> {
      std::vector<InstallProgressUpdate> updates;
      while (auto update = co_await stream.next()) updates.push_back(std::move(*update));
      co_return updates;
    };
    return run(all());
  }

  // Leaves out the instance that an update may carry. Tests check that separately.
  static std::vector<Step> stepsOf(const std::vector<InstallProgressUpdate>& updates) {
    std::vector<Step> steps;
    for (const auto& update : updates) steps.push_back({update.phase, update.progress, update.message});
    return steps;
  }

  // The event types of the instance's global updates sent so far; ends the
  // subscription.
  std::vector<std::string> eventsOf(AsyncStream<GlobalStateUpdate>& updates) {
    // Closing the stream is what lets the loop below come to an end, with the updates sent before
    // still being read. Call this after the install has ended, or its later events are missing.
    peer->globalStateStream()->close();
    auto all = [&updates]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> events;
      while (auto update = co_await updates.next()) {
        if (update->changedInstanceId == kInstanceId) events.push_back(update->eventType);
      }
      co_return events;
    };
    return run(all());
  }

  // Has the form apps/<template>-<instance id> below the data root, for example apps/env-<id>.
  fs::path dataPath(const std::string& templateId) const {
    return dataRoot() / "apps" / (templateId + "-" + kInstanceId);
  }
};

// Each row is an install without a start, checked on all sides: steps, events, stored instance,
// files and order. The last two rows fail before the instance is registered and must leave no
// trace.
TEST_F(InstallTest, RunsThroughItsPhasesOrEndsWithOneFailure) {
  const struct {
    std::string name;
    std::string templateId;
    // The keys name container, port and protocol. In the last row the first port is valid and only
    // the second is not: the install fails before the first pull, so the ports are checked as a
    // whole at the beginning.
    ContainerServiceProtocol::PortOverrides ports;
    // Only the row that gives values has the `configuring` step. Its entries for a variable and
    // for a container that the template lacks are passed over without failing the install.
    std::vector<InstallEnvironmentOverride> environment;
    // The pulls start at 0.1, and with four containers they advance by 0.15: 0.1, 0.25, 0.4 and
    // 0.55. The last one is written 0.5499999999999999 because that is the double the calculation
    // ends in. The steps after the pulls have fixed numbers.
    std::vector<Step> steps;
    // Starts with instance_installing, which has no step in the stream. Every step before the last
    // is then sent as install_progress, and the completed one as install_completed.
    // instance_created comes right after the 0.75 step. A failure before registration sends
    // nothing.
    std::vector<std::string> events;
    // The instance's state afterwards; absent when it was never registered.
    std::optional<InstanceState> state;
  } cases[] = {
      {"four containers, the progress multiplied before it is divided",
       "four",
       {},
       {},
       {{InstallPhase::pullingImage, 0.1, "docker.io/library/alpine:3"},
        {InstallPhase::pullingImage, 0.25, "docker.io/library/busybox:1.35"},
        {InstallPhase::pullingImage, 0.4, "docker.io/library/alpine:3"},
        {InstallPhase::pullingImage, 0.5499999999999999, "docker.io/library/redis:7"},
        {InstallPhase::creatingInstance, 0.75, "Creating instance..."},
        {InstallPhase::completed, 1.0, "Installation complete"}},
       {"instance_installing", "install_progress", "install_progress", "install_progress", "install_progress",
        "install_progress", "instance_created", "install_completed"},
       InstanceState::stopped},
      {"no containers",
       "none",
       {},
       {},
       {{InstallPhase::creatingInstance, 0.75, "Creating instance..."},
        {InstallPhase::completed, 1.0, "Installation complete"}},
       {"instance_installing", "install_progress", "instance_created", "install_completed"},
       InstanceState::stopped},
      {"environment values, unmatched ones skipped",
       "env",
       {},
       {{"web", "GREETING", "hey"}, {"web", "MISSING", "m"}, {"db", "GREETING", "no"}, {"web", "GREETING", "last"}},
       {{InstallPhase::pullingImage, 0.1, "docker.io/library/busybox:1.35"},
        {InstallPhase::creatingInstance, 0.75, "Creating instance..."},
        {InstallPhase::configuring, 0.8, "Applying configuration..."},
        {InstallPhase::completed, 1.0, "Installation complete"}},
       {"instance_installing", "install_progress", "install_progress", "instance_created", "install_progress",
        "install_completed"},
       InstanceState::stopped},
      {"a template the catalog lacks",
       "nowhere",
       {},
       {},
       {{InstallPhase::failed, 0.0, "Template not found: nowhere"}},
       {},
       std::nullopt},
      {"a host port out of range, before anything happens",
       "four",
       {{"a/80/tcp", 8080}, {"d/6379/tcp", 70000}},
       {},
       {{InstallPhase::failed, 0.0, "Host port 70000 out of range (1-65535)."}},
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous row left on disk before the service starts again, so that each row
    // finds an empty order and no instances.
    fs::remove_all(dataRoot());
    startWithSnapshots();
    // Subscribed before the install begins, as its first event would otherwise be missed.
    auto events = peer->globalStateStream()->subscribe();
    auto stream = install(c.templateId, c.ports, c.environment);
    const auto updates = drain(stream);
    EXPECT_EQ(stepsOf(updates), c.steps);
    EXPECT_EQ(eventsOf(events), c.events);
    EXPECT_TRUE(peer->installingInstances().empty());
    const auto instances = peer->instances();
    if (!c.state) {
      EXPECT_TRUE(instances.empty());
      // Not even the order file was written, so the failure came before the registration.
      EXPECT_FALSE(fs::exists(dataRoot() / "mirn-order.json"));
      EXPECT_FALSE(updates.back().instance);
      continue;
    }
    ASSERT_TRUE(instances.contains(kInstanceId));
    const AppInstance& stored = instances.at(kInstanceId);
    EXPECT_EQ(stored.state, *c.state);
    // The progress belongs to an install under way. A finished one clears it, both in the stored
    // instance and in the copy that the last update carries.
    EXPECT_FALSE(stored.installProgress);
    // The catalog's version, not the one asked for.
    EXPECT_EQ(stored.templateVersion, "1.2");
    EXPECT_EQ(stored.dataPath, dataPath(c.templateId).string());
    ASSERT_TRUE(updates.back().instance);
    EXPECT_EQ(updates.back().instance->state, InstanceState::stopped);
    EXPECT_FALSE(updates.back().instance->installProgress);
    EXPECT_TRUE(fs::exists(dataPath(c.templateId) / InstanceStore::kInstanceFileName));
    EXPECT_EQ(peer->instanceOrder(), std::vector<std::string>{kInstanceId});
    // The order was changed once, by adding the new instance.
    EXPECT_EQ(peer->orderVersion(), 1u);
  }
}

// With the start asked for, a `starting` step at 0.9 comes between creation and completion, and
// the last update carries the instance as running.
TEST_F(InstallTest, StartsWhenAskedAndReportsTheRunningInstance) {
  auto events = peer->globalStateStream()->subscribe();
  auto stream = install("env", {}, {}, true);
  const auto updates = drain(stream);
  EXPECT_EQ(stepsOf(updates), (std::vector<Step>{{InstallPhase::pullingImage, 0.1, "docker.io/library/busybox:1.35"},
                                                 {InstallPhase::creatingInstance, 0.75, "Creating instance..."},
                                                 {InstallPhase::starting, 0.9, "Starting instance..."},
                                                 {InstallPhase::completed, 1.0, "Installation complete"}}));
  ASSERT_TRUE(updates.back().instance);
  EXPECT_EQ(updates.back().instance->state, InstanceState::running);
  EXPECT_EQ(peer->instances().at(kInstanceId).state, InstanceState::running);
  EXPECT_FALSE(peer->instances().at(kInstanceId).installProgress);
  const std::vector<std::string> seen = eventsOf(events);
  ASSERT_FALSE(seen.empty());
  // Only the last event is compared, since the start sends events of its own in between. The
  // install reports completion after all of them.
  EXPECT_EQ(seen.back(), "install_completed");
}

// A failed start is a failed install, but the instance was already created by then. It stays in
// the list and on disk in the error state, with the reason kept in its progress.
TEST_F(InstallTest, AStartThatFailsEndsTheInstallFailedWithTheInstanceInError) {
  const std::string container = std::string(kInstanceId) + "-web";
  const struct {
    std::string name;
    std::string templateId;
    // Prepares the container's double before the install creates the container: one row makes the
    // start itself fail, the other makes the health check's command exit with 1.
    std::function<void(runtime::testing::ContainerScript&)> script;
    std::string description;
    // Between the start's first event and "install_failed".
    std::vector<std::string> containerEvents;
  } cases[] = {
      {"the container does not start", "env",
       [](auto& script) { script.startFailure = std::make_exception_ptr(std::runtime_error("exec format error")); },
       "exec format error", {"container_starting"}},
      {"its health check fails", "checked",
       [](auto& script) { script.scriptExec = [](runtime::testing::ProcessScript& process) { process.exitCode = 1; }; },
       "Health check failed for container: web", {"container_starting", "container_error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dataRoot());
    // A new runtime for each row, so that neither the script nor the containers of the previous
    // one are still there. It has to be scripted before the install can reach the container.
    fakeRuntime = std::make_shared<runtime::testing::FakeRuntime>();
    c.script(fakeRuntime->container(container));
    startWithSnapshots();
    auto events = peer->globalStateStream()->subscribe();
    auto stream = install(c.templateId, {}, {}, true);
    const auto updates = drain(stream);
    EXPECT_EQ(stepsOf(updates), (std::vector<Step>{{InstallPhase::pullingImage, 0.1, "docker.io/library/busybox:1.35"},
                                                   {InstallPhase::creatingInstance, 0.75, "Creating instance..."},
                                                   {InstallPhase::starting, 0.9, "Starting instance..."},
                                                   {InstallPhase::failed, 0.0, c.description}}));
    EXPECT_FALSE(updates.back().instance);
    // The install tells of the failure once; the start itself shows none.
    std::vector<std::string> expected{"instance_installing", "install_progress", "install_progress",
                                      "instance_created",    "install_progress", "instance_starting"};
    // Puts the row's container events between the start's first event and the failure. The
    // comparison covers the whole list, so an extra failure event from the start would be noticed.
    expected.insert(expected.end(), c.containerEvents.begin(), c.containerEvents.end());
    expected.push_back("install_failed");
    EXPECT_EQ(eventsOf(events), expected);
    const AppInstance stored = peer->instances().at(kInstanceId);
    EXPECT_EQ(stored.state, InstanceState::error);
    EXPECT_EQ(stored.installProgress, (InstallProgress{InstallPhase::failed, 0.0, c.description}));
    EXPECT_TRUE(peer->installingInstances().empty());
    // The failed start stopped what it started; the instance stays on disk.
    EXPECT_FALSE(leftRunning(container));
    EXPECT_TRUE(fs::exists(dataPath(c.templateId) / InstanceStore::kInstanceFileName));
  }
}

// The removal comes while the install waits inside the start. The install must end as cancelled
// and not as failed, and the removal must clear everything that the install had already written.
TEST_F(InstallTest, ARemovalDuringTheStartCancelsTheInstallAndLeavesNothing) {
  const std::string container = std::string(kInstanceId) + "-web";
  const struct {
    std::string name;
    std::string templateId;
    // Where the start is parked when the removal comes.
    runtime::testing::Gate& (*gate)(runtime::testing::ContainerScript&);
  } cases[] = {
      {"the container's start", "env", [](auto& script) -> runtime::testing::Gate& { return script.startGate; }},
      {"its health check", "checked", [](auto& script) -> runtime::testing::Gate& { return script.execGate; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dataRoot());
    fakeRuntime = std::make_shared<runtime::testing::FakeRuntime>();
    // A reference into the container's script in the new runtime. The gate is closed before the
    // install begins, or the start could run past it.
    runtime::testing::Gate& parked = c.gate(fakeRuntime->container(container));
    parked.close();
    startWithSnapshots();
    auto events = peer->globalStateStream()->subscribe();
    auto stream = install(c.templateId, {}, {}, true);
    // From here on the start is known to stand at the gate, so the removal always meets it at the
    // same point.
    parked.waitUntilParked();
    // Spawned and not run, because the gate is opened only further down and the test has to go on
    // to get there.
    auto removing = spawn(service->removeInstance(kInstanceId, true));
    // Waits until the removal has taken the instance out of the starting ones. If the gate opened
    // earlier, the start could succeed and the install would end as completed.
    eventually([this] { return !peer->isStarting(kInstanceId); });
    parked.open();
    const auto updates = drain(stream);
    // Waits for the removal's end and throws again whatever it failed with.
    removing.get();
    EXPECT_EQ(stepsOf(updates),
              (std::vector<Step>{{InstallPhase::pullingImage, 0.1, "docker.io/library/busybox:1.35"},
                                 {InstallPhase::creatingInstance, 0.75, "Creating instance..."},
                                 {InstallPhase::starting, 0.9, "Starting instance..."},
                                 {InstallPhase::cancelling, 0.0, "Installation cancelled"}}));
    // Neither the install nor the start tells of a failure.
    EXPECT_EQ(eventsOf(events),
              (std::vector<std::string>{"instance_installing", "install_progress", "install_progress",
                                        "instance_created", "install_progress", "instance_starting",
                                        "container_starting", "instance_removing", "instance_removed"}));
    EXPECT_FALSE(leftRunning(container));
    EXPECT_FALSE(peer->instances().contains(kInstanceId));
    EXPECT_TRUE(peer->installingInstances().empty());
    EXPECT_TRUE(peer->removedInstances().empty());
    EXPECT_FALSE(fs::exists(dataPath(c.templateId)));
    // Reads the order from disk: it must be saved as empty there, not only emptied in memory.
    EXPECT_EQ(InstanceOrderStore(OwnFolder::resolve(dataRoot())).load(), std::vector<std::string>{});

    // Nothing comes back at the next engine start.
    start();
    run(service->initialize());
    EXPECT_TRUE(peer->instances().empty());
  }
}

// Until the install has registered its instance there is nothing to remove, so the removal fails
// as not found. It must not leave anything behind that would cancel the install it overtook.
TEST_F(InstallTest, ARemovalBeforeTheInstanceIsRegisteredFailsAndTheInstallGoesOn) {
  // Held, the strand takes the install and then the removal in that order:
  // the removal runs at the install's first wait, the template's load.
  runtime::testing::Gate strand;
  strand.close();
  peer->holdStrand(strand);
  auto stream = install("env");
  // Queued on the same strand as the install and behind it. The order of the two is therefore
  // fixed before the strand is let go.
  auto removing = peer->spawnOnStrand(service->removeInstance(kInstanceId, true));
  strand.open();
  EXPECT_EQ(expectContainerError([&] { removing.get(); }).kind(), ContainerError::Kind::instanceNotFound);
  const auto updates = drain(stream);
  EXPECT_EQ(stepsOf(updates), (std::vector<Step>{{InstallPhase::pullingImage, 0.1, "docker.io/library/busybox:1.35"},
                                                 {InstallPhase::creatingInstance, 0.75, "Creating instance..."},
                                                 {InstallPhase::completed, 1.0, "Installation complete"}}));
  EXPECT_EQ(peer->instances().at(kInstanceId).state, InstanceState::stopped);
  EXPECT_TRUE(peer->installingInstances().empty());
  // The failed removal left no mark for this id, which a later install or start could otherwise
  // take for a removal under way.
  EXPECT_TRUE(peer->removedInstances().empty());
  EXPECT_TRUE(fs::exists(dataPath("env") / InstanceStore::kInstanceFileName));
}

TEST_F(InstallTest, PullsEveryContainerAndKeepsThePortsAndEnvironmentGiven) {
  // Replaces the template's host port 6379 for `d`. The other containers have no ports, so exactly
  // one entry comes back below.
  auto stream = install("four", {{"d/6379/tcp", 16379}});
  drain(stream);
  // The duplicate image is pulled again through the store's lookup.
  EXPECT_EQ(images->getCalls(), (std::vector<std::string>{"docker.io/library/alpine:3", "docker.io/library/busybox:1.35", "docker.io/library/alpine:3", "docker.io/library/redis:7"}));
  const auto ports = run(service->getPortConfiguration(kInstanceId));
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].hostPort, 16379);

  // Uses another id, so this instance stands beside the first one and does not replace it.
  auto withEnvironment = service->installInstance("env", "", "Env", *Uuid::parse("11111111-2222-4333-8444-555555555555"),
                                                  {}, {{"web", "GREETING", "hey"}, {"web", "MISSING", "m"}}, {}, false);
  drain(withEnvironment);
  std::map<std::string, ResolvedEnvironmentVariable> byName;
  for (const auto& variable : run(service->getEnvConfiguration("11111111-2222-4333-8444-555555555555"))) {
    byName.emplace(variable.name, variable);
  }
  // A value for a variable that the template lacks is dropped and does not become a new variable.
  EXPECT_FALSE(byName.contains("MISSING"));
  EXPECT_EQ(byName.at("GREETING").value, "hey");
  // The flag tells given values from the template's own: GREETING was replaced, while OTHER keeps
  // "x" and is not marked.
  EXPECT_TRUE(byName.at("GREETING").isOverridden);
  EXPECT_EQ(byName.at("OTHER").value, "x");
  EXPECT_FALSE(byName.at("OTHER").isOverridden);
}

// Holds the install at its first pull and looks at what others can already see by then.
TEST_F(InstallTest, RegistersTheInstanceBeforeTheFirstUpdate) {
  auto events = peer->globalStateStream()->subscribe();
  // Closed before the install begins, so that the first pull is sure to stop at it.
  images->pullGate.close();
  auto stream = install("four");
  images->pullGate.waitUntilParked();
  // Registered, saved in the order and announced before the first pull.
  const AppInstance registered = peer->instances().at(kInstanceId);
  EXPECT_EQ(registered.state, InstanceState::installing);
  EXPECT_EQ(registered.createdAt, clocks->wallNow());
  EXPECT_EQ(registered.containerStates.size(), 4u);
  // By now the stored progress is that of the first pull. The event read below still shows 0.0 and
  // "Preparing...", as it carries the instance as it was when the event was sent. That earlier
  // value does not appear among the steps of the install's own stream.
  EXPECT_EQ(registered.installProgress, (InstallProgress{InstallPhase::pullingImage, 0.1, "docker.io/library/alpine:3"}));
  EXPECT_EQ(peer->installingInstances(), std::set<std::string>{kInstanceId});
  auto first = run(events.next());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->eventType, "instance_installing");
  EXPECT_EQ(first->instanceOrder, std::vector<std::string>{kInstanceId});
  ASSERT_EQ(first->instances.size(), 1u);
  EXPECT_EQ(first->instances[0].installProgress, (InstallProgress{InstallPhase::pullingImage, 0.0, "Preparing..."}));
  // Lets the install run to its end, so that the test does not finish with a pull still parked.
  images->pullGate.open();
  drain(stream);
}

// The second of four images fails. The first was pulled, the other two are not reached, and the
// instance stays registered with the error as its progress.
TEST_F(InstallTest, AFailureAfterRegistrationLeavesTheInstanceInError) {
  images->failPull("docker.io/library/busybox:1.35", std::make_exception_ptr(std::runtime_error("manifest unknown")));
  auto events = peer->globalStateStream()->subscribe();
  auto stream = install("four");
  const auto updates = drain(stream);
  const std::string description = "Failed to pull image docker.io/library/busybox:1.35: manifest unknown";
  EXPECT_EQ(stepsOf(updates), (std::vector<Step>{{InstallPhase::pullingImage, 0.1, "docker.io/library/alpine:3"},
                                                 {InstallPhase::pullingImage, 0.25, "docker.io/library/busybox:1.35"},
                                                 {InstallPhase::failed, 0.0, description}}));
  EXPECT_EQ(eventsOf(events), (std::vector<std::string>{"instance_installing", "install_progress",
                                                        "install_progress", "install_failed"}));
  const AppInstance stored = peer->instances().at(kInstanceId);
  EXPECT_EQ(stored.state, InstanceState::error);
  // The same text as in the last update is kept with the instance, so it can still be read when
  // the stream is gone.
  EXPECT_EQ(stored.installProgress, (InstallProgress{InstallPhase::failed, 0.0, description}));
  EXPECT_TRUE(peer->installingInstances().empty());
  // Nothing is undone: the order keeps the entry until the next engine start.
  EXPECT_EQ(peer->instanceOrder(), std::vector<std::string>{kInstanceId});
}

// The version shows whether the order was written: 1 for the empty order, 2 when the install adds
// its id, 3 for the order set again. The second install finds its id already there, so the version
// stays at 3.
TEST_F(InstallTest, AnIdAlreadyInTheOrderKeepsTheOrder) {
  run(service->setInstanceOrder({}));
  auto stream = install("none");
  drain(stream);
  EXPECT_EQ(peer->orderVersion(), 2u);
  run(service->setInstanceOrder({kInstanceId}));
  EXPECT_EQ(peer->orderVersion(), 3u);
  auto again = install("none");
  drain(again);
  EXPECT_EQ(peer->instanceOrder(), std::vector<std::string>{kInstanceId});
  EXPECT_EQ(peer->orderVersion(), 3u);
}

TEST_F(InstallTest, AnOrderThatCannotBeSavedFailsBeforeAnyEvent) {
  // A folder at the path of the order file makes saving fail, while the rest of the data root
  // stays usable.
  fs::create_directories(dataRoot() / "mirn-order.json");
  auto events = peer->globalStateStream()->subscribe();
  auto stream = install("none");
  const auto updates = drain(stream);
  // The single update is the failure: the order is saved before the first pull, and no event has
  // told of the instance by then.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].phase, InstallPhase::failed);
  EXPECT_TRUE(eventsOf(events).empty());
  EXPECT_TRUE(peer->instances().empty());
  EXPECT_TRUE(peer->installingInstances().empty());
}

// The install belongs to the service and not to its reader. Dropping the stream must neither
// cancel it nor block it on updates that nobody takes.
TEST_F(InstallTest, AConsumerThatLeavesDoesNotStopTheInstall) {
  auto events = peer->globalStateStream()->subscribe();
  {
    // Takes one update to be sure that the install is under way. The stream is destroyed at the
    // end of this block.
    auto stream = install("four");
    ASSERT_TRUE(run(stream.next()));
  }
  // With the install's stream gone, the global events are the only sign of its end. eventsOf()
  // would not do here, as it closes their stream at once and could cut off events still to come.
  auto completed = [&events]() -> asio::awaitable<bool> {
    while (auto update = co_await events.next()) {
      if (update->eventType == "install_completed") co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(run(completed()));
  EXPECT_EQ(peer->instances().at(kInstanceId).state, InstanceState::stopped);
  EXPECT_TRUE(fs::exists(dataPath("four") / InstanceStore::kInstanceFileName));
}

// A pull under way is not interrupted. The install looks for a removal once the pull is over and
// stops there, before the next image.
TEST_F(InstallTest, ARemovalDuringAPullCancelsAfterThePull) {
  images->pullGate.close();
  auto events = peer->globalStateStream()->subscribe();
  auto stream = install("four");
  images->pullGate.waitUntilParked();
  // The removal waits for the install's turn; the install finds it under way
  // after the pull.
  auto removal = spawn(service->removeInstance(kInstanceId, true));
  // Shows that the removal is queued for the instance's turn. If the gate opened before that, the
  // install could pass its check and begin another pull.
  eventually([&] { return peer->lifecycleWaiters(kInstanceId) == 1; });
  images->pullGate.open();
  const auto updates = drain(stream);
  removal.get();
  EXPECT_EQ(stepsOf(updates), (std::vector<Step>{{InstallPhase::pullingImage, 0.1, "docker.io/library/alpine:3"},
                                                 {InstallPhase::cancelling, 0.0, "Installation cancelled"}}));
  // The pull under way ran to its end; no event of the install tells of the
  // cancellation.
  EXPECT_EQ(images->pullCalls().size(), 1u);
  EXPECT_EQ(eventsOf(events), (std::vector<std::string>{"instance_installing", "install_progress",
                                                        "instance_removing", "instance_removed"}));
  EXPECT_TRUE(peer->installingInstances().empty());
  EXPECT_TRUE(peer->removedInstances().empty());
  EXPECT_FALSE(fs::exists(dataPath("four")));
}

// The mark that cancels an install goes away when the install ends. After that only the `removing`
// state keeps a half-removed instance from being started, and this test covers that state.
TEST_F(InstallTest, AnInstanceLeftRemovingByAFailedRemovalNeverStartsOnceTheInstallHasEnded) {
  images->pullGate.close();
  auto stream = install("four");
  images->pullGate.waitUntilParked();
  // The removal fails at its order save and leaves the instance for a repeat.
  const fs::path orderFile = dataRoot() / "mirn-order.json";
  // The install has already saved the order, so its file must go before a folder can take the
  // path. The folder has something in it, so that the save cannot simply replace it.
  fs::remove(orderFile);
  fs::create_directories(orderFile / "blocker");
  auto removal = spawn(service->removeInstance(kInstanceId, true));
  eventually([&] { return peer->lifecycleWaiters(kInstanceId) == 1; });
  images->pullGate.open();
  EXPECT_EQ(drain(stream).back().phase, InstallPhase::cancelling);
  // get() throws the removal's own failure, which came from saving the order.
  EXPECT_ANY_THROW(removal.get());
  ASSERT_EQ(peer->instances().at(kInstanceId).state, InstanceState::removing);

  // The instance is still listed, but a start treats it as not found. The call count below shows
  // that not even its first container, `a`, was created.
  EXPECT_EQ(expectContainerError([&] { run(service->startInstance(kInstanceId)); }).kind(),
            ContainerError::Kind::instanceNotFound);
  EXPECT_EQ(fakeRuntime->callCount(std::string(kInstanceId) + "-a", runtime::testing::ContainerCallKind::create), 0);
  // With the path free again, the same removal call succeeds: it can be repeated on an instance
  // that a failed one left in `removing`.
  fs::remove_all(orderFile);
  run(service->removeInstance(kInstanceId, true));
  EXPECT_FALSE(peer->instances().contains(kInstanceId));
}

// The template without containers goes straight to the creation, so the write held at the gate
// belongs to it.
TEST_F(InstallTest, ARemovalDuringCreationLeavesNothingBehind) {
  writes.gate.close();
  auto stream = install("none");
  writes.gate.waitUntilParked();
  // The removal waits for the creation, and for the undo of what it wrote.
  auto removal = spawn(service->removeInstance(kInstanceId, true));
  // The removal must be waiting before the write goes on, or the install could complete before it
  // is asked to stop.
  eventually([&] { return peer->lifecycleWaiters(kInstanceId) == 1; });
  writes.gate.open();
  const auto updates = drain(stream);
  removal.get();
  EXPECT_EQ(stepsOf(updates), (std::vector<Step>{{InstallPhase::creatingInstance, 0.75, "Creating instance..."},
                                                 {InstallPhase::cancelling, 0.0, "Installation cancelled"}}));
  // The write was let through and had to be taken back: neither the instance's file nor its
  // compose data in memory may remain.
  EXPECT_FALSE(fs::exists(dataPath("none") / InstanceStore::kInstanceFileName));
  EXPECT_FALSE(peer->compose(kInstanceId));
  EXPECT_TRUE(peer->instanceOrder().empty());
  // Checks the saved order as well as the one in memory, since the next engine start reads the
  // file.
  EXPECT_EQ(InstanceOrderStore(OwnFolder::resolve(dataRoot())).load(), std::vector<std::string>{});
  EXPECT_TRUE(peer->removedInstances().empty());

  // Nothing comes back at the next engine start.
  start();
  run(service->initialize());
  EXPECT_TRUE(peer->instances().empty());
}

}  // namespace
}  // namespace mirn::testing
