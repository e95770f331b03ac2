/*
 * Exercises the port, environment and resource settings of an instance: setting overrides,
 * dropping them and refusing bad input. An effect is checked in the list a call returns, in a
 * later read, in the instance file on disk and in the stream of configuration changes. SetUp()
 * creates instance "a" and subscribes before a test changes anything; sentChanges() closes that
 * stream, so it comes after the changes it is to count. The tests of refused or failed changes
 * compare memory and file with their earlier contents, since the two must stay in step.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container_service_fixture.h"
#include "engine/container_service/instance_input_error.h"
#include "engine/variable_substitution.h"
#include "logic/port_validator.h"
#include "models/container_error.h"
#include "platform/file_contents.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;
using ChangeType = ConfigurationChangeEvent::ChangeType;

class SettingsTest : public ContainerServiceFixture {
 protected:
  void SetUp() override {
    writeTemplate("app",
                  "services:\n"
                  "  web:\n    image: busybox\n    ports: [\"8080:80\", \"8443:443\"]\n"
                  "    environment:\n      GREETING: hello\n      ZONE: ${TIMEZONE}\n      USER_ID: ${UID}\n"
                  "      PASS: ${PASSWORD:?required}\n"
                  "    deploy:\n      resources:\n        limits:\n          memory: 256M\n"
                  "  db:\n    image: busybox\n    ports: [\"5432:5432\"]\n");
    start();
    // The template demands PASSWORD through `:?`, so PASS could not be worked out without it. UID
    // is given here so that one test can tell the instance's own value from a built-in one.
    run(service->createInstance("app", "", "a", "A", dataPath().string(), {{"PASSWORD", "pw"}, {"UID", "7"}}, {}));
    changes = peer->configurationChangeStream()->subscribe();
  }

  fs::path dataPath() const { return dataRoot() / "apps" / "app-a"; }
  std::string instanceFile() const { return readFileContents(dataPath() / InstanceStore::kInstanceFileName); }
  // Replaces the instance in the service's memory only; no container is started, which is enough
  // for the restart answer to depend on the state.
  void setState(InstanceState state) {
    AppInstance instance = peer->instances().at("a");
    instance.state = state;
    peer->setInstance(instance);
  }
  // The configuration changes sent so far; ends the subscription.
  std::vector<ConfigurationChangeEvent> sentChanges() {
    // The stream has to be closed first, as the drain reads up to its end.
    peer->configurationChangeStream()->close();
    return run(drainStream(changes));
  }
  // Reads the configuration anew on each call, so a test sees the effect of the change it has just
  // made. A missing variable throws, so it cannot pass for one with an empty value.
  ResolvedEnvironmentVariable variable(const std::string& name) {
    for (const auto& entry : run(service->getEnvConfiguration("a"))) {
      if (entry.containerName == "web" && entry.name == name) return entry;
    }
    throw std::runtime_error("no variable " + name);
  }

  // A stand-by stream gives the member a value until SetUp() assigns the real subscription.
  AsyncStream<ConfigurationChangeEvent> changes = makeAsyncStream<ConfigurationChangeEvent>().stream;
};

// Builds a whole entry, because the tests compare entries field by field. Entries count as
// overrides unless `overridden` is false.
ResolvedPort port(const std::string& container, std::int64_t containerPort, std::optional<std::int64_t> hostPort,
                  bool overridden = true) {
  return ResolvedPort{.containerName = container,
                      .containerPort = containerPort,
                      .hostPort = hostPort,
                      .protocol_ = ExposedPort::TransportProtocol::tcp,
                      .description = std::nullopt,
                      .isOverridden = overridden};
}

TEST_F(SettingsTest, AChangeOfARunningInstanceNeedsARestartAndIsAnnounced) {
  setState(InstanceState::running);
  const auto result = run(service->setPortConfiguration("a", {port("web", 80, 9080)}));
  EXPECT_TRUE(result.restartRequired);
  ASSERT_EQ(result.ports.size(), 2u);
  EXPECT_EQ(result.ports[1], port("web", 80, 9080));
  EXPECT_EQ(run(service->getPortConfiguration("a")), result.ports);
  // The override must also be in the instance file, written as host port, then container port.
  EXPECT_NE(instanceFile().find("9080:80"), std::string::npos);
  EXPECT_EQ(sentChanges(), (std::vector<ConfigurationChangeEvent>{{"a", ChangeType::ports}}));
}

TEST_F(SettingsTest, AChangeOfAStoppedInstanceNeedsNoRestart) {
  const auto result = run(service->setResourceConfiguration("a", {{"web", 1024, 256, true}}));
  EXPECT_FALSE(result.restartRequired);
  // The 1024 is the override and 256 the template's own limit. Entries come sorted by container
  // name, db before web, so web is at index 1.
  EXPECT_EQ(result.resources[1], (ResolvedResourceLimits{"web", 1024, 256, true}));
  EXPECT_EQ(sentChanges(), (std::vector<ConfigurationChangeEvent>{{"a", ChangeType::resources}}));
}

TEST_F(SettingsTest, UnchangedListsAreSavedWithoutAnEvent) {
  setState(InstanceState::running);
  const auto ports = run(service->getPortConfiguration("a"));
  const int writesBefore = writes.attempts;
  // Empty lists of environment variables and resources change nothing; an
  // empty port list clears overrides, of which there are none.
  EXPECT_FALSE(run(service->setEnvConfiguration("a", {})).restartRequired);
  EXPECT_FALSE(run(service->setResourceConfiguration("a", {})).restartRequired);
  const auto cleared = run(service->setPortConfiguration("a", {}));
  EXPECT_FALSE(cleared.restartRequired);
  EXPECT_EQ(cleared.ports, ports);
  // Each of the three calls still writes the file, though nothing changed: saving does not depend
  // on a difference, while the event and the restart do.
  EXPECT_EQ(writes.attempts, writesBefore + 3);
  EXPECT_TRUE(sentChanges().empty());
}

TEST_F(SettingsTest, PortsFollowTheOverriddenEntriesOnly) {
  run(service->setPortConfiguration("a", {port("web", 80, 9080), port("db", 5432, 15432)}));
  // db overridden without a host port, web not overridden: both go back to
  // the template's ports.
  const auto result = run(service->setPortConfiguration("a", {port("db", 5432, std::nullopt), port("web", 80, 1, false)}));
  // The host port 1 sent for web is ignored because its entry is not marked as overridden, so 8080
  // returns. For db the missing host port has the same effect, and 5432 returns.
  EXPECT_EQ(result.ports, (std::vector<ResolvedPort>{port("db", 5432, 5432, false), port("web", 80, 8080, false),
                                                     port("web", 443, 8443, false)}));
  // With no override left, the file has no ports section at all.
  EXPECT_EQ(instanceFile().find("ports"), std::string::npos);
}

TEST_F(SettingsTest, AnEmptyPortListClearsEveryOverride) {
  run(service->setPortConfiguration("a", {port("web", 80, 9080), port("db", 5432, 15432)}));
  const auto result = run(service->setPortConfiguration("a", {}));
  for (const auto& entry : result.ports) EXPECT_FALSE(entry.isOverridden) << entry.containerName;
  // Two events: one for setting the overrides, one for clearing them.
  EXPECT_EQ(sentChanges().size(), 2u);
}

TEST_F(SettingsTest, HostPortsOutOfRangeChangeNothing) {
  run(service->setPortConfiguration("a", {port("web", 80, 9080)}));
  const std::string file = instanceFile();
  const auto before = run(service->getPortConfiguration("a"));
  // The nearest values outside the valid range of 1 to 65535.
  for (const std::int64_t hostPort : {0, 65536}) {
    try {
      // The valid entry for db stands before the bad one: if entries were applied one by one,
      // 15432 would be left behind when the second is refused.
      run(service->setPortConfiguration("a", {port("db", 5432, 15432), port("web", 80, hostPort)}));
      ADD_FAILURE() << hostPort << " accepted";
    } catch (const PortValidationError& error) {
      EXPECT_EQ(error, PortValidationError::outOfRange(hostPort));
    }
    EXPECT_EQ(run(service->getPortConfiguration("a")), before);
    EXPECT_EQ(instanceFile(), file);
  }
}

TEST_F(SettingsTest, EnvironmentRemovalsAndOverridesReadBack) {
  // One entry is sent three times with other flags: removed, then overridden, then neither. Each
  // step starts from what the step before it saved.
  ResolvedEnvironmentVariable greeting = variable("GREETING");
  greeting.isRemoved = true;
  EXPECT_FALSE(run(service->setEnvConfiguration("a", {greeting})).restartRequired);
  EXPECT_TRUE(variable("GREETING").isRemoved);

  greeting.isRemoved = false;
  greeting.isOverridden = true;
  greeting.value = "howdy";
  run(service->setEnvConfiguration("a", {greeting}));
  EXPECT_EQ(variable("GREETING").value, "howdy");
  EXPECT_FALSE(variable("GREETING").isRemoved);

  // The entry still carries "howdy", but without the override mark that value does not count and
  // the template's "hello" comes back.
  greeting.isOverridden = false;
  run(service->setEnvConfiguration("a", {greeting}));
  const ResolvedEnvironmentVariable back = variable("GREETING");
  EXPECT_EQ(back.value, "hello");
  EXPECT_FALSE(back.isOverridden);
  EXPECT_EQ(sentChanges().size(), 3u);
}

TEST_F(SettingsTest, BuiltInVariablesFillOnlyWhatTheInstanceLacks) {
  // The time zone depends on the machine, so it is compared with the service's own table and not
  // with a fixed name.
  EXPECT_EQ(variable("ZONE").value, ContainerService::builtInVariables().at("TIMEZONE"));
  // The instance has its own UID.
  EXPECT_EQ(variable("USER_ID").value, "7");
}

TEST_F(SettingsTest, DroppingAMemoryOverrideReturnsToTheTemplate) {
  run(service->setResourceConfiguration("a", {{"web", 1024, 256, true}}));
  // The same 1024 is sent again with the mark taken off; the result is the template's 256M.
  const auto result = run(service->setResourceConfiguration("a", {{"web", 1024, 256, false}}));
  EXPECT_EQ(result.resources[1], (ResolvedResourceLimits{"web", 256, 256, false}));
}

TEST_F(SettingsTest, EveryOperationRefusesAnUnknownInstance) {
  const std::string message = "Instance not found: ghost";
  // Takes a function that makes the call, so an exception is caught whether it comes from the call
  // itself or from running what it returns.
  auto expectNotFound = [&](auto operation) {
    try {
      run(operation());
      ADD_FAILURE() << "accepted";
    } catch (const ContainerError& error) {
      EXPECT_EQ(error.what(), message);
    }
  };
  expectNotFound([&] { return service->getPortConfiguration("ghost"); });
  expectNotFound([&] { return service->setPortConfiguration("ghost", {}); });
  expectNotFound([&] { return service->getEnvConfiguration("ghost"); });
  expectNotFound([&] { return service->setEnvConfiguration("ghost", {}); });
  expectNotFound([&] { return service->getResourceConfiguration("ghost"); });
  expectNotFound([&] { return service->setResourceConfiguration("ghost", {}); });
}

TEST_F(SettingsTest, AFailedSaveChangesNothingAndSendsNoEvent) {
  const auto ports = run(service->getPortConfiguration("a"));
  const std::string file = instanceFile();
  writes.failing = true;
  EXPECT_ANY_THROW(run(service->setPortConfiguration("a", {port("web", 80, 9080)})));
  EXPECT_ANY_THROW(run(service->setResourceConfiguration("a", {{"web", 1024, 256, true}})));
  // The failure is lifted before the checks, so they show what the failed saves left behind.
  writes.failing = false;
  // A change may show in memory only once it has been saved. Otherwise this read would give 9080
  // while the file still had the old ports.
  EXPECT_EQ(run(service->getPortConfiguration("a")), ports);
  EXPECT_EQ(run(service->getResourceConfiguration("a"))[1].memoryMB, 256);
  EXPECT_EQ(instanceFile(), file);
  EXPECT_TRUE(sentChanges().empty());
}

TEST_F(SettingsTest, ASubstitutionFailureAfterTheChangeSavesNothing) {
  // An instance without the variable that PASS needs, with PASS overridden:
  // dropping the override leaves a value that cannot be worked out.
  const fs::path folder = dataRoot() / "apps" / "app-b";
  run(service->createInstance("app", "", "b", "B", folder.string(), {}, {}));
  // Edits the composition in memory and bypasses the service's save, so the file read below is the
  // state before the failing call.
  peer->editCompose("b", [](MergedCompose& compose) { compose.setEnvOverride("web", "PASS", "given"); });
  const std::string file = readFileContents(folder / InstanceStore::kInstanceFileName);
  ResolvedEnvironmentVariable pass;
  for (const auto& entry : run(service->getEnvConfiguration("b"))) {
    if (entry.name == "PASS") pass = entry;
  }
  // If PASS were not found, `pass` would still be an empty entry, and the call below would test
  // something else.
  ASSERT_TRUE(pass.isOverridden);
  pass.isOverridden = false;

  // The failure comes only after the override has been dropped, since the remaining
  // `${PASSWORD:?required}` has no value to use. The drop must then be visible neither in memory
  // nor on disk.
  EXPECT_THROW(run(service->setEnvConfiguration("b", {pass})), VariableSubstitutionError);
  EXPECT_TRUE(peer->compose("b")->isEnvOverridden("web", "PASS"));
  EXPECT_EQ(readFileContents(folder / InstanceStore::kInstanceFileName), file);
  EXPECT_TRUE(sentChanges().empty());
}

TEST_F(SettingsTest, UnknownContainersAndNonPositiveMemoryAreRefused) {
  const std::string file = instanceFile();
  ResolvedEnvironmentVariable stray = variable("GREETING");
  stray.containerName = "cache";
  stray.isOverridden = true;
  // An asio awaitable does not run until it is awaited, so a call made in the argument list throws
  // inside run(), within the try. It can only be moved, hence std::move.
  auto expectRefused = [&](auto call, const std::string& message) {
    try {
      run(std::move(call));
      ADD_FAILURE() << message << ": accepted";
    } catch (const InstanceInputError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  };
  // In all three refused calls the first entry is acceptable and the second is not, so the checks
  // at the end also show that no list was applied in part.
  expectRefused(service->setEnvConfiguration("a", {variable("GREETING"), stray}),
                "Unknown container 'cache' for instance a");
  expectRefused(service->setResourceConfiguration("a", {{"web", 512, 256, true}, {"cache", 64, 512, false}}),
                "Unknown container 'cache' for instance a");
  expectRefused(service->setResourceConfiguration("a", {{"db", 512, 512, true}, {"web", 0, 256, true}}),
                "Invalid memory limit for container 'web': 0 MB");
  EXPECT_EQ(run(service->getResourceConfiguration("a"))[0].memoryMB, 512);
  EXPECT_EQ(instanceFile(), file);
  EXPECT_TRUE(sentChanges().empty());
}

TEST_F(SettingsTest, TwoChangesIssuedTogetherBothSurvive) {
  // The closed gate holds the first save midway, so the other two changes are issued while it is
  // unfinished. If each worked from a copy taken at its own start, the last one saved would undo
  // the others.
  writes.gate.close();
  auto ports = spawn(service->setPortConfiguration("a", {port("web", 80, 9080)}));
  writes.gate.waitUntilParked();
  auto memory = spawn(service->setResourceConfiguration("a", {{"web", 1024, 256, true}}));
  auto name = spawn(service->renameInstance("a", "Renamed"));
  writes.gate.open();
  ports.get();
  memory.get();
  name.get();

  EXPECT_EQ(run(service->getPortConfiguration("a"))[1].hostPort, 9080);
  EXPECT_EQ(run(service->getResourceConfiguration("a"))[1].memoryMB, 1024);
  // A separate store reads the folder afresh, so the name comes from disk and not from the
  // service's memory.
  const auto persisted = run(InstanceStore(OwnFolder::resolve(dataRoot())).loadAll()).instances;
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0].metadata.name, "Renamed");
  const std::string file = instanceFile();
  EXPECT_NE(file.find("9080:80"), std::string::npos);
  EXPECT_NE(file.find("1024M"), std::string::npos);
}

}  // namespace
}  // namespace mirn::testing
