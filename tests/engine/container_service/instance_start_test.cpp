// An instance's start on the runtime double: dependency levels, the order in
// which containers come up, the web address, failures and their clean-up,
// overlapping starts, and a stop during the start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "instance_lifecycle_fixture.h"
#include "instance_samples.h"
#include "runtime/errors.h"

namespace mirn::testing {
namespace {

using runtime::testing::ContainerCallKind;


// Builds one entry to append after a "services:" line. The extra text must be indented by four
// spaces and end in a newline to sit beside the image key: for b with "    depends_on: [a]\n" the
// entry holds an image line followed by a depends_on line.
std::string composeService(const std::string& name, const std::string& extra = "") {
  return "  " + name + ":\n    image: " + kImage + "\n" + extra;
}

class InstanceStartTest : public InstanceLifecycleFixture {};

TEST_F(InstanceStartTest, LevelsFollowTheDependencies) {
  struct Case {
    std::string name;
    std::string compose;
    // Each entry is the service list of one level as the log prints it, and its index is the level
    // number.
    std::vector<std::string> levels;
  };
  // In the diamond, b and c both wait for a alone and share level 1, and d needs both, so it takes
  // level 2. Dependencies that can't be met don't fail the start: in the cycle b and c come up
  // together after a, and a service that depends on an unknown one comes up in a level after a.
  const std::vector<Case> cases = {
      {"chain",
       "services:\n" + composeService("a") + composeService("b", "    depends_on: [a]\n") + composeService("c", "    depends_on: [b]\n"),
       {"[a]", "[b]", "[c]"}},
      {"diamond",
       "services:\n" + composeService("a") + composeService("b", "    depends_on: [a]\n") + composeService("c", "    depends_on: [a]\n") +
           composeService("d", "    depends_on: [b, c]\n"),
       {"[a]", "[b, c]", "[d]"}},
      {"cycle",
       "services:\n" + composeService("a") + composeService("b", "    depends_on: [c]\n") + composeService("c", "    depends_on: [b]\n"),
       {"[a]", "[b, c]"}},
      {"unknown dependency", "services:\n" + composeService("a") + composeService("b", "    depends_on: [ghost]\n"), {"[a]", "[b]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the first element gives the case's index, so the third case installs as
    // i-2. This works only while c is a reference into the vector, not a copy.
    const std::string id = "i-" + std::to_string(&c - cases.data());
    install(c.compose, "", id);
    ::testing::internal::CaptureStderr();
    const AppInstance started = run(service->startInstance(id));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(started.state, InstanceState::running);
    for (std::size_t level = 0; level < c.levels.size(); ++level) {
      EXPECT_NE(log.find("Starting dependency level " + std::to_string(level) + ": " + c.levels[level]),
                std::string::npos)
          << level;
    }
    // No level may follow the expected ones: the chain logs levels 0 to 2, so a line for level 3
    // would be an error.
    EXPECT_EQ(log.find("Starting dependency level " + std::to_string(c.levels.size())), std::string::npos);
    EXPECT_EQ(peer->runningContainers(id).value().size(), started.containerStates.size());
  }
}

TEST_F(InstanceStartTest, RunningContainersKeepTheOrderInWhichTheyCameUp) {
  // Neither service depends on the other, so both belong to one level and start side by side.
  install("services:\n" + composeService("a") + composeService("b"));
  runtime::testing::Gate& aStarts = fakeRuntime->container("i-1-a").startGate;
  aStarts.close();
  auto starting = spawn(service->startInstance(kInstance));
  aStarts.waitUntilParked();
  // b has to be stored as running while a is still held. This fixes the order of arrival, and also
  // shows that container states are stored before the whole start ends.
  eventually([&] { return peer->instances().at(kInstance).containerStates.at("b") == ContainerState::running; });
  aStarts.open();
  const AppInstance started = starting.get();
  // The list follows arrival, not name. Stops go through it backwards, so a wrong order here would
  // also stop containers in the wrong order.
  EXPECT_EQ(peer->runningContainers(kInstance), (std::vector<std::string>{"i-1-b", "i-1-a"}));
  EXPECT_EQ(started.containerStates,
            (std::map<std::string, ContainerState>{{"a", ContainerState::running}, {"b", ContainerState::running}}));
}

TEST_F(InstanceStartTest, AnEmptyTemplateRunsWithNoContainers) {
  install("services: {}\n");
  auto updates = follow();
  ::testing::internal::CaptureStderr();
  const AppInstance started = run(service->startInstance(kInstance));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(started.state, InstanceState::running);
  // The list is present but empty, which differs from the absent list that a removed instance or a
  // failed start leaves.
  EXPECT_EQ(peer->runningContainers(kInstance), std::vector<std::string>{});
  EXPECT_EQ(log.find("Starting dependency level"), std::string::npos);
  EXPECT_EQ(updates.endedEvents(), (std::vector<std::string>{"instance_starting", "instance_running"}));
}

TEST_F(InstanceStartTest, TheWebAddress) {
  struct Case {
    std::string name;
    std::string compose;
    std::string manifest;
    // Empty when the start should succeed without giving an address.
    std::optional<std::string> webURL;
  };
  // Host port 5001 leads to port 80 in the container; the number before the colon is the host's.
  const std::string db = composeService("db", "    ports: [\"5001:80\"]\n");
  const std::vector<Case> cases = {
      {"forwarded, no scheme or path", "services:\n" + composeService("web", "    ports: [\"18080:8080\"]\n"),
       "webPort: 8080\n", "http://localhost:18080"},
      {"forwarded with scheme and path", "services:\n" + composeService("web", "    ports: [\"18080:8080\"]\n"),
       "webPort: 8080\nwebScheme: https\nwebPath: /admin\n", "https://localhost:18080/admin"},
      {"the first forwarded port in name order", "services:\n" + db + composeService("web", "    ports: [\"5002:80\"]\n"),
       "webPort: 80\n", "http://localhost:5001"},
      {"not forwarded: the container exposing it", "services:\n" + db + composeService("web", "    ports: [\"8080\"]\n"),
       "webPort: 8080\n", "http://10.0.0.2:8080"},
      {"exposed by none: the last container", "services:\n" + composeService("db") + composeService("web"), "webPort: 9000\n",
       "http://10.0.0.2:9000"},
      {"no web port", "services:\n" + composeService("web", "    ports: [\"18080:8080\"]\n"), "", std::nullopt},
      {"a path that is no URL", "services:\n" + composeService("web", "    ports: [\"18080:8080\"]\n"),
       "webPort: 8080\nwebPath: \"/a b\"\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "w-" + std::to_string(&c - cases.data());
    fakeRuntime->container(id + "-db").interfaces = {{"eth0", "10.0.0.1/24", "10.0.0.254"}};
    fakeRuntime->container(id + "-web").interfaces = {{"eth0", "10.0.0.2/24", "10.0.0.254"}};
    install(c.compose, c.manifest, id);
    EXPECT_EQ(run(service->startInstance(id)).webURL, c.webURL);
    // The address must be in the stored instance as well as in the returned one.
    EXPECT_EQ(peer->instances().at(id).webURL, c.webURL);
  }
}

TEST_F(InstanceStartTest, ALaterPortOfTheSameContainerPortGivesThePortVariable) {
  // Both services forward container port 80, so HOST_PORT_80 has two candidates. The variable
  // takes the later one, 5002 from web, whereas the web address above takes the first, 5001.
  install("services:\n" + composeService("db", "    ports: [\"5001:80\"]\n") +
          composeService("web", "    ports: [\"5002:80\"]\n    environment:\n      PORT: ${HOST_PORT_80}\n"));
  run(service->startInstance(kInstance));
  const auto env = fakeRuntime->containerRecord("i-1-web").value().configuration.process.env;
  EXPECT_NE(std::find(env.begin(), env.end(), "PORT=5002"), env.end());
}

TEST_F(InstanceStartTest, AFailedPullShowsTheInstanceInErrorOnce) {
  install("services:\n" + composeService("web"));
  // Both failures are needed: a missing local image alone would be made good by the pull.
  images->failGet(kImage, std::make_exception_ptr(runtime::RuntimeError(runtime::RuntimeErrorCode::notFound, "none")));
  images->failPull(kImage, std::make_exception_ptr(runtime::RegistryError("unreachable")));
  auto updates = follow();
  const ContainerError error = expectContainerError([&] { run(service->startInstance(kInstance)); });
  const std::vector<InstanceStateUpdate> sent = updates.ended();
  std::vector<InstanceStateUpdate> failures;
  // Other updates are sent during the start too, so the failures are picked out by type before
  // they are counted.
  std::copy_if(sent.begin(), sent.end(), std::back_inserter(failures),
               [](const InstanceStateUpdate& u) { return u.eventType == "start_failed"; });
  ASSERT_EQ(failures.size(), 1u);
  // Followers are shown the same text that the caller gets from the exception.
  EXPECT_EQ(failures[0].message, std::string(error.what()));
  const AppInstance stored = peer->instances().at(kInstance);
  EXPECT_EQ(stored.state, InstanceState::error);
  // The error belongs to the instance; the container that never came up is recorded as stopped.
  EXPECT_EQ(stored.containerStates.at("web"), ContainerState::stopped);
  EXPECT_FALSE(peer->isStarting(kInstance));

  // Install and auto-start show their own failure.
  auto quiet = follow();
  // The image failures are still in place, so this start throws as well, but it must not send a
  // start_failed update.
  expectContainerError([&] { run(service->startInstanceWithoutErrorState(kInstance)); });
  const std::vector<std::string> events = quiet.endedEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), "start_failed"), 0);
}

TEST_F(InstanceStartTest, AnUnknownInstanceOrTemplateFailsAndChangesNothing) {
  EXPECT_EQ(expectContainerError([&] { run(service->startInstance("ghost")); }).kind(),
            ContainerError::Kind::instanceNotFound);
  AppInstance orphan = sampleInstance("orphan");
  orphan.templateId = "gone";
  // Seeded directly, because an instance whose template isn't in the catalog can't come from a
  // normal install.
  peer->seedInstance(orphan);
  EXPECT_EQ(expectContainerError([&] { run(service->startInstance("orphan")); }).kind(),
            ContainerError::Kind::templateNotFound);
  // The whole value is compared, so not even the state may change. A failed pull differs: it comes
  // after the start is under way and leaves the instance in error.
  EXPECT_EQ(peer->instances().at("orphan"), orphan);
}

// A template file that is there but cannot be read is named with the
// reason, so that the user can mend it; the instance is left as it was.
TEST_F(InstanceStartTest, ATemplateFileThatCannotBeReadIsNamed) {
  const AppInstance installed = install("services:\n" + composeService("web"));
  const std::filesystem::path compose = catalog / "app/mirn-compose/v1.0.yaml";
  std::filesystem::remove(compose);
  // The path exists but is no regular file. Opening a FIFO for reading blocks until a writer
  // comes, so the kind of file has to be checked before it is opened, or this test would hang.
  ASSERT_EQ(::mkfifo(compose.c_str(), 0600), 0);
  try {
    run(service->startInstance(kInstance));
    // Without this line a start that wrongly succeeded would skip the catch block and pass.
    ADD_FAILURE() << "the start succeeded";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find(compose.string() + " is a FIFO, not a regular file"), std::string::npos)
        << error.what();
  }
  EXPECT_EQ(peer->instances().at(kInstance).state, installed.state);
}

TEST_F(InstanceStartTest, OverlappingStartsShareOneStart) {
  install("services:\n" + composeService("web"));
  // Holding the create keeps the first start unfinished while the second one arrives.
  runtime::testing::Gate& creates = fakeRuntime->container("i-1-web").createGate;
  creates.close();
  auto first = spawn(service->startInstance(kInstance));
  creates.waitUntilParked();
  auto second = spawn(service->startInstance(kInstance));
  // The second start must have joined before the gate opens. Otherwise it could run after the
  // first had ended, and the test would no longer cover an overlap.
  eventually([&] { return peer->joinedStarts(kInstance) == 1; });
  creates.open();
  const AppInstance one = first.get();
  EXPECT_EQ(second.get(), one);
  // Both callers get an equal result, but the container is created once; two independent starts
  // would have doubled these counts.
  EXPECT_EQ(fakeRuntime->callCount("i-1-web", ContainerCallKind::createContainer), 1);
  EXPECT_EQ(fakeRuntime->callCount("i-1-web", ContainerCallKind::create), 1);
}

TEST_F(InstanceStartTest, AFailureInALaterLevelStopsTheEarlierOnesLastStartedFirst) {
  // The dependencies run a, c, b, unlike the alphabet. The expected stop order b, c, a can
  // therefore come only from reversing the start order, not from sorting names.
  install("services:\n" + composeService("a") + composeService("c", "    depends_on: [a]\n") +
          composeService("b", "    depends_on: [c]\n"));
  fakeRuntime->container("i-1-b").createFailure =
      std::make_exception_ptr(runtime::RuntimeError(runtime::RuntimeErrorCode::internal, "no room"));
  // The caller gets the runtime's own error, not a ContainerError as for a cancelled start.
  EXPECT_THROW(run(service->startInstance(kInstance)), runtime::RuntimeError);
  // b is in the list although its creation failed: the clean-up stops the failing container too,
  // before those of the earlier levels.
  EXPECT_EQ(calls(ContainerCallKind::stop), (std::vector<std::string>{"i-1-b", "i-1-c", "i-1-a"}));
  for (const char* id : {"i-1-a", "i-1-b", "i-1-c"}) {
    EXPECT_FALSE(leftRunning(id)) << id;
    EXPECT_FALSE(fakeRuntime->containerRecord(id)) << id;
  }
  EXPECT_FALSE(peer->runningContainers(kInstance));
}

TEST_F(InstanceStartTest, ASiblingStillComingUpWhenAnotherFailsIsStoppedAndDeleted) {
  install("services:\n" + composeService("a") + composeService("b"));
  fakeRuntime->container("i-1-a").createFailure =
      std::make_exception_ptr(runtime::RuntimeError(runtime::RuntimeErrorCode::internal, "no room"));
  runtime::testing::Gate& aCreates = fakeRuntime->container("i-1-a").createGate;
  runtime::testing::Gate& bStarts = fakeRuntime->container("i-1-b").startGate;
  // Both gates are closed before the start is spawned, so that a and b are certain to be in flight
  // together when a fails.
  aCreates.close();
  bStarts.close();
  auto starting = spawn(service->startInstance(kInstance));
  aCreates.waitUntilParked();
  bStarts.waitUntilParked();
  // a fails while b is parked; b is cancelled once its start returns.
  aCreates.open();
  // The second delete of a is the sign that its failure has been dealt with while b is still held.
  // Opening b on the first delete could let it come up before the failure is known.
  eventually([&] { return fakeRuntime->callCount("i-1-a", ContainerCallKind::deleteContainer) >= 2; });
  bStarts.open();
  try {
    starting.get();
    ADD_FAILURE() << "started";
  } catch (const runtime::RuntimeError& error) {
    // The error that surfaces is the one that caused the failure, not the cancellation of b that
    // followed from it.
    EXPECT_EQ(std::string(error.what()).find("no room") != std::string::npos, true);
  }
  for (const char* id : {"i-1-a", "i-1-b"}) {
    EXPECT_FALSE(leftRunning(id)) << id;
    EXPECT_FALSE(fakeRuntime->containerRecord(id)) << id;
  }
  // A start that fails by itself ends in error, unlike the one cancelled by a stop in the next
  // test, which ends in stopped.
  EXPECT_EQ(peer->instances().at(kInstance).state, InstanceState::error);
}

TEST_F(InstanceStartTest, AStopDuringALevelEndsItAndWaitsForTheTeardown) {
  install("services:\n" + composeService("a") + composeService("b"));
  runtime::testing::Gate& aStarts = fakeRuntime->container("i-1-a").startGate;
  runtime::testing::Gate& bStarts = fakeRuntime->container("i-1-b").startGate;
  // With both containers held, the stop is sure to land in the middle of the level, before either
  // has come up.
  aStarts.close();
  bStarts.close();
  auto updates = follow();
  auto starting = spawn(service->startInstance(kInstance));
  aStarts.waitUntilParked();
  bStarts.waitUntilParked();
  auto stopping = spawn(service->stopInstance(kInstance));
  // Waits until the stop has cancelled the start. If the gates opened sooner, both containers
  // could come up and the stop would be an ordinary one.
  eventually([&] { return !peer->isStarting(kInstance); });
  aStarts.open();
  bStarts.open();
  const ContainerError cancelled = expectContainerError([&] { starting.get(); });
  EXPECT_EQ(std::string(cancelled.what()), "Failed to start container i-1: Startup was cancelled");
  // The stop returns after the teardown, so the checks on the containers below need no further
  // waiting.
  const AppInstance stopped = stopping.get();
  EXPECT_EQ(stopped.state, InstanceState::stopped);
  for (const char* id : {"i-1-a", "i-1-b"}) {
    EXPECT_FALSE(leftRunning(id)) << id;
    EXPECT_FALSE(fakeRuntime->containerRecord(id)) << id;
  }
  const std::vector<InstanceStateUpdate> sent = updates.ended();
  std::vector<std::string> events;
  for (const InstanceStateUpdate& update : sent) events.push_back(update.eventType);
  // A cancelled start isn't shown as a failed one, even though its caller gets an exception.
  EXPECT_EQ(std::count(events.begin(), events.end(), "start_failed"), 0);
  // The size is unsigned, so subtracting 3 from a shorter list would wrap round to a huge index;
  // the assertion ends the test first.
  ASSERT_GE(sent.size(), 3u);
  // Counted from the end because the number of updates before the stop isn't fixed here: with six
  // updates this is index 3, followed by two more, the last being instance_stopped.
  const InstanceStateUpdate& cancelling = sent[sent.size() - 3];
  EXPECT_EQ(cancelling.eventType, "instance_stopping");
  EXPECT_EQ(cancelling.message, "Cancelling startup");
  EXPECT_EQ(events.back(), "instance_stopped");
}

}  // namespace
}  // namespace mirn::testing
