// A container's start on the runtime double: the user it runs as, the
// addresses written into its environment, its events, dependencies, pulls
// and a stop that ends it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "container_service_fixture.h"
#include "engine/container_service/container_start.h"
#include "instance_samples.h"
#include "logic/container_log.h"
#include "models/container_error.h"
#include "runtime/errors.h"

namespace mirn::testing {
namespace {

using runtime::testing::ContainerCallKind;

// A single number serves as both user and group, on whichever side of the colon it stands: "1000:"
// and ":1000" both give 1000 and 1000. The largest 32-bit value, 4294967295, is accepted, while
// 4294967296 must be refused, as wrapping round would turn it into user 0. Signs, names and a
// third part are refused too.
TEST(ContainerUserTest, NumbersWithOrWithoutAGroup) {
  struct Case {
    std::string text;
    std::optional<runtime::ProcessUser> user;
  };
  const std::vector<Case> cases = {
      {"1000", runtime::ProcessUser{.uid = 1000, .gid = 1000}},
      {"1000:50", runtime::ProcessUser{.uid = 1000, .gid = 50}},
      {"1000:", runtime::ProcessUser{.uid = 1000, .gid = 1000}},
      {":1000", runtime::ProcessUser{.uid = 1000, .gid = 1000}},
      {"0", runtime::ProcessUser{.uid = 0, .gid = 0}},
      {"4294967295", runtime::ProcessUser{.uid = 4294967295u, .gid = 4294967295u}},
      {"1000:50:7", std::nullopt},
      {"www-data", std::nullopt},
      {"abc", std::nullopt},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"", std::nullopt},
      {":::", std::nullopt},
      {"1000:group", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A case without a user is one that must be refused. The message quotes the text as it was
    // given, also when it is empty.
    if (c.user) {
      EXPECT_EQ(parseContainerUser(c.text), *c.user);
      continue;
    }
    try {
      parseContainerUser(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ContainerError& error) {
      EXPECT_EQ(error.kind(), ContainerError::Kind::invalidUserFormat);
      EXPECT_EQ(std::string(error.what()),
                "Invalid user format '" + c.text + "': expected numeric UID or UID:GID");
    }
  }
}

// Address keys are the instance id, a dash and the container's name. "i-2-queue" therefore belongs
// to another instance, and "queue" stays as it is for "i-1" although the name matches.
TEST(ContainerAddressTest, NamesAfterASchemeOrAtSignBecomeAddresses) {
  std::vector<ContainerConfig> containers(3);
  containers[0].name = "db";
  containers[1].name = "cache";
  containers[2].name = "queue";  // no address
  const std::map<std::string, std::string> addresses = {{"i-1-db", "10.0.0.5"}, {"i-1-cache", "10.0.0.6"},
                                                        {"i-2-queue", "10.0.0.9"}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgres://db:5432/app", "postgres://10.0.0.5:5432/app"},
      {"http://db/path", "http://10.0.0.5/path"},
      {"postgres://user:pw@db:5432/app", "postgres://user:pw@10.0.0.5:5432/app"},
      {"user@db/x", "user@10.0.0.5/x"},
      {"db", "10.0.0.5"},
      {"cache", "10.0.0.6"},
      {"db:5432", "db:5432"},
      {"db/x", "db/x"},
      {"http://db", "http://db"},
      {"user@db", "user@db"},
      {"http://DB:1", "http://DB:1"},
      {"http://dbx:1", "http://dbx:1"},
      {"redis://cache:6379 and http://db:80/", "redis://10.0.0.6:6379 and http://10.0.0.5:80/"},
      {"amqp://queue:5672", "amqp://queue:5672"},
      {"queue", "queue"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(substituteContainerAddresses(value, containers, "i-1", addresses), expected) << value;
  }
}

// Gives each test a service whose manager is ready and one instance that is marked as starting, so
// a test can call startContainer directly without going through a whole instance start.
class ContainerStartTest : public ContainerServiceFixture {
 protected:
  void SetUp() override {
    startWithSnapshots();
    run(peer->ensureContainerManager());
    AppInstance instance = sampleInstance(kInstance);
    instance.dataPath = (root.path() / "instance").string();
    peer->seedInstance(instance);
    // A start goes on only while its instance is marked as starting; without this mark it would
    // end as cancelled.
    peer->markStarting(kInstance);
    peer->seedLogs(kInstance);
    // With this image present a start of web() needs no pull. Tests that want a pull change the
    // image's name.
    images->add(runtime::testing::makeRecord("registry.example.com/web:1"));
  }

  // Image and tag are separate fields that together name the record added in SetUp,
  // "registry.example.com/web:1". Changing the image alone is enough to make it a missing one.
  static ContainerConfig web() {
    ContainerConfig config;
    config.name = "web";
    config.image = "registry.example.com/web";
    config.tag = "1";
    return config;
  }

  // Starts one container as the sole entry of its template and without handles of dependencies.
  // Tests with dependencies call startContainer themselves, since they need both.
  ContainerService::StartedContainer startWeb(ContainerConfig config,
                                              std::map<std::string, std::string> portVariables = {}) {
    ContainerService::LoadedTemplate loaded;
    loaded.containers = {config};
    return run(peer->startContainer(config, kInstance, loaded, std::move(portVariables), {}, {}));
  }

  // The events sent while `work` runs; its failure, if any, goes to
  // `failure`.
  std::vector<std::string> eventsOf(const std::function<void()>& work, std::exception_ptr* failure = nullptr) {
    // Subscribed before the work runs, so its first event is not missed.
    auto updates = peer->globalStateStream()->subscribe();
    try {
      work();
    } catch (...) {
      // Without a place for the failure it goes straight on to the test, and the events are not
      // collected.
      if (!failure) throw;
      *failure = std::current_exception();
    }
    // Closing the stream gives the drain below an end; on an open stream it would wait for further
    // updates.
    peer->globalStateStream()->close();
    std::vector<std::string> events;
    for (const GlobalStateUpdate& update : run(drainStream(updates))) events.push_back(update.eventType);
    return events;
  }
};

TEST_F(ContainerStartTest, AContainerWithoutDependenciesStartsAndRuns) {
  auto config = web();
  // The two values come from different sources: TIMEZONE from the built-in variables, HOST_PORT_80
  // from the port variables passed to the start.
  config.environmentVariables = {{"ZONE", "${TIMEZONE}"}, {"PORT", "${HOST_PORT_80}"}};
  config.user = "1000:50";
  ContainerService::StartedContainer started;
  const auto events = eventsOf([&] { started = startWeb(config, {{"HOST_PORT_80", "8080"}}); });
  EXPECT_EQ(events, (std::vector<std::string>{"container_starting", "container_running"}));
  EXPECT_EQ(started.name, "web");
  ASSERT_NE(started.handle, nullptr);
  EXPECT_EQ(started.environment.at("PORT"), "8080");
  EXPECT_EQ(started.environment.at("ZONE"), ContainerService::builtInVariables().at("TIMEZONE"));
  // The runtime knows the container by instance id and name together, "i-1" and "web", and its
  // record shows what really reached the runtime rather than what the service returned.
  const runtime::ContainerConfiguration booted = fakeRuntime->containerRecord("i-1-web").value().configuration;
  EXPECT_EQ(booted.process.user, (runtime::ProcessUser{.uid = 1000, .gid = 50}));
  EXPECT_NE(std::find(booted.process.env.begin(), booted.process.env.end(), "PORT=8080"), booted.process.env.end());
  EXPECT_EQ(peer->instances().at(kInstance).containerStates.at("web"), ContainerState::running);
}

TEST_F(ContainerStartTest, TheReturnedEnvironmentIsTheOneTheContainerGot) {
  auto config = web();
  config.environmentVariables = {{"ZONE", "${TIMEZONE}"}, {"PORT", "${HOST_PORT_80}"}, {"PLAIN", "as is"}};
  const ContainerService::StartedContainer started = startWeb(config, {{"HOST_PORT_80", "8080"}});
  // The returned map holds just the three variables of the configuration, all with their
  // references filled in where they had any.
  ASSERT_EQ(started.environment.size(), 3u);
  const runtime::ContainerConfiguration booted = fakeRuntime->containerRecord("i-1-web").value().configuration;
  for (const auto& [key, value] : started.environment) {
    const std::string entry = key + "=" + value;
    // Counted, not just found: a second entry with the same key and value would mean the variable
    // was handed over twice.
    EXPECT_EQ(std::count(booted.process.env.begin(), booted.process.env.end(), entry), 1) << entry;
  }
}

TEST_F(ContainerStartTest, TheMergedDocumentGivesVariablesOverridesAndMemory) {
  // Makes a variable that has a value and leaves its other fields at their defaults.
  const auto valued = [](const char* value) {
    TemplateVariable variable;
    variable.value = value;
    return variable;
  };
  ComposeXMirn xMirn;
  // Each name tests another rank. HOST_PORT_80 is also passed as a port variable and must lose to
  // it, TIMEZONE is also a built-in and must win over it, and SECRET exists just here.
  xMirn.variables = std::map<std::string, TemplateVariable>{
      {"HOST_PORT_80", valued("1")}, {"TIMEZONE", valued("Mars/Base")}, {"SECRET", valued("from-instance")}};
  MergedCompose compose(MirnCompose({}, std::nullopt), MirnCompose({}, xMirn), {});
  // The value looks like a reference to a variable that does exist, so a substitution would show
  // as "from-instance".
  compose.setEnvOverride("web", "RAW", "${SECRET}");
  compose.setResourceOverride("web", 256);
  // Stores the instance from SetUp again, now together with the merged document the start is to
  // read.
  peer->seedInstance(peer->instances().at(kInstance), compose);

  auto config = web();
  config.environmentVariables = {{"PORT", "${HOST_PORT_80}"}, {"ZONE", "${TIMEZONE}"}, {"KEY", "${SECRET}"}};
  // The 1024 here has to give way to the override of 256, which reaches the runtime in bytes: 256
  // * 1024 * 1024 = 268435456.
  config.resources = ResourceLimits{1, 1024};
  const ContainerService::StartedContainer started = startWeb(config, {{"HOST_PORT_80", "8080"}});
  // Port variables win over the instance's, which win over the built-ins.
  EXPECT_EQ(started.environment.at("PORT"), "8080");
  EXPECT_EQ(started.environment.at("ZONE"), "Mars/Base");
  EXPECT_EQ(started.environment.at("KEY"), "from-instance");
  // The user's override is used as it stands.
  EXPECT_EQ(started.environment.at("RAW"), "${SECRET}");
  const runtime::ContainerConfiguration booted = fakeRuntime->containerRecord("i-1-web").value().configuration;
  EXPECT_EQ(booted.memoryBytes, 256ull * 1024 * 1024);
}

TEST_F(ContainerStartTest, FailingChecksSendOneContainerErrorAndFailTheStart) {
  auto config = web();
  config.healthChecks = {commandCheck()};
  // Every process run inside the container now exits with 1, so the check command fails each time
  // it is tried.
  fakeRuntime->container("i-1-web").scriptExec = [](runtime::testing::ProcessScript& p) { p.exitCode = 1; };
  std::exception_ptr failure;
  const auto events = eventsOf([&] { startWeb(config); }, &failure);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const ContainerError& error) {
    EXPECT_EQ(error.kind(), ContainerError::Kind::healthCheckFailed);
  }
  // Counted instead of comparing the whole list: what matters is that the failure is announced
  // once and that the container is never reported as running.
  EXPECT_EQ(std::count(events.begin(), events.end(), "container_error"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "container_running"), 0);
  EXPECT_EQ(peer->instances().at(kInstance).containerStates.at("web"), ContainerState::error);
}

TEST_F(ContainerStartTest, AMissingImageIsPulledBetweenStartingAndRunning) {
  auto config = web();
  // This image was not added in SetUp. The start is announced before the pull and once more after
  // it, which is why container_starting appears twice.
  config.image = "registry.example.com/other";
  const auto events = eventsOf([&] { startWeb(config); });
  EXPECT_EQ(events, (std::vector<std::string>{"container_starting", "container_pulling", "container_starting",
                                              "container_running"}));
}

TEST_F(ContainerStartTest, ABadUserOrSubstitutionFailsBeforeTheImageIsLookedAt) {
  auto badUser = web();
  // An absent image would be pulled if the start got that far, so an empty list of pulls at the
  // end proves that user and variables are checked earlier.
  badUser.image = "registry.example.com/absent";
  badUser.user = "abc";
  auto badValue = badUser;
  // The copy has to lose the bad user, or the second case would fail for the same reason as the
  // first and never reach the substitution.
  badValue.user.reset();
  // The ":?" form makes an unset variable an error instead of an empty value.
  badValue.environmentVariables = {{"X", "${MISSING:?required}"}};
  for (const ContainerConfig& config : {badUser, badValue}) {
    std::exception_ptr failure;
    const std::vector<std::string> events = eventsOf([&] { startWeb(config); }, &failure);
    EXPECT_TRUE(failure);
    EXPECT_EQ(std::find(events.begin(), events.end(), "container_pulling"), events.end());
  }
  EXPECT_TRUE(images->pullCalls().empty());
}

TEST_F(ContainerStartTest, AStopEndsTheStartAtEntryOrAfterAParkedPull) {
  // The first half: the mark is gone before the start begins, so it is refused at entry.
  peer->cancelStartup(kInstance);
  try {
    startWeb(web());
    ADD_FAILURE() << "started";
  } catch (const ContainerError& error) {
    // The message carries the instance id "i-1", not the name of the container.
    EXPECT_EQ(std::string(error.what()), "Failed to start container i-1: Startup was cancelled");
  }

  // Marked again, since otherwise this start would also end at entry and the parked pull would
  // never be reached.
  peer->markStarting(kInstance);
  auto config = web();
  config.image = "registry.example.com/other";
  images->pullGate.close();
  ContainerService::LoadedTemplate loaded;
  loaded.containers = {config};
  auto starting = spawn(peer->startContainer(config, kInstance, loaded, {}, {}, {}));
  images->pullGate.waitUntilParked();
  // Cancelled while the pull is held, and the gate is opened afterwards. The pull itself succeeds,
  // so it is the start that has to notice the stop once the pull returns.
  peer->cancelStartup(kInstance);
  images->pullGate.open();
  try {
    starting.get();
    ADD_FAILURE() << "started";
  } catch (const ContainerError& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to start container i-1: Startup was cancelled");
  }
  // Covers both halves: neither start got as far as creating the container.
  EXPECT_EQ(fakeRuntime->callCount("i-1-web", ContainerCallKind::createContainer), 0);
}

TEST_F(ContainerStartTest, DependenciesAreCheckedOneAfterAnotherAndAStopEndsTheWait) {
  // db runs and has a check that parks; cache is named but never started.
  ContainerConfig db = web();
  db.name = "db";
  db.healthChecks = {commandCheck()};
  // The handle of the running db is kept because a start finds its dependencies through the map of
  // handles it is given, not through the template alone.
  const auto dbHandle = run(peer->startContainer(db, kInstance, {}, {}, {}, {})).handle;
  ContainerConfig app = web();
  // cache comes first and has no handle, so it is skipped with a log line, and the start must
  // still go on to check db.
  app.dependsOn = {"cache", "db"};
  app.environmentVariables = {{"DATABASE_URL", "postgres://db:5432/app"}};
  ContainerService::LoadedTemplate loaded;
  loaded.containers = {db, app};

  ::testing::internal::CaptureStderr();
  const auto started = run(peer->startContainer(app, kInstance, loaded, {}, {{"db", dbHandle}}, {}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Dependency cache not found or not started, skipping health check"), std::string::npos);
  EXPECT_NE(log.find("Dependency db is healthy"), std::string::npos);
  // The name db in the URL was replaced by the address the double gave that container; the port
  // and path stay.
  EXPECT_EQ(started.environment.at("DATABASE_URL"), "postgres://192.168.64.2:5432/app");
  // The value may carry a secret: only the key is logged.
  EXPECT_NE(log.find("Substituted DATABASE_URL"), std::string::npos);
  EXPECT_EQ(log.find("postgres://192.168.64.2"), std::string::npos);

  // Closed just now, after db's own start and the first start of the app, which both ran the same
  // check. The next process in db is the dependency check of the second start.
  fakeRuntime->container("i-1-db").execGate.close();
  auto waiting = spawn(peer->startContainer(app, kInstance, loaded, {}, {{"db", dbHandle}}, {}));
  fakeRuntime->container("i-1-db").execGate.waitUntilParked();
  // The order matters: the stop comes while the check is parked, and the check may then pass. A
  // healthy dependency must not carry a cancelled start any further.
  peer->cancelStartup(kInstance);
  fakeRuntime->container("i-1-db").execGate.open();
  try {
    waiting.get();
    ADD_FAILURE() << "started";
  } catch (const ContainerError& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to start container i-1: Startup was cancelled");
  }
}

TEST_F(ContainerStartTest, ADependencyWhoseChecksFailEndsTheStart) {
  ContainerConfig db = web();
  db.name = "db";
  db.healthChecks = {commandCheck()};
  const auto dbHandle = run(peer->startContainer(db, kInstance, {}, {}, {}, {})).handle;
  // Set after db has started, so its own start passes and the same check fails later, when the app
  // asks for it.
  fakeRuntime->container("i-1-db").scriptExec = [](runtime::testing::ProcessScript& p) { p.exitCode = 1; };
  ContainerConfig app = web();
  app.dependsOn = {"db"};
  ContainerService::LoadedTemplate loaded;
  loaded.containers = {db, app};
  try {
    run(peer->startContainer(app, kInstance, loaded, {}, {{"db", dbHandle}}, {}));
    ADD_FAILURE() << "started";
  } catch (const ContainerError& error) {
    EXPECT_EQ(error.kind(), ContainerError::Kind::dependencyNotHealthy);
    EXPECT_EQ(std::string(error.what()), "Dependency 'db' did not become healthy in time");
  }
  // The start sets this state before it looks at its dependencies, and a dependency that fails
  // leaves the container in it rather than in the error state.
  EXPECT_EQ(peer->instances().at(kInstance).containerStates.at("web"), ContainerState::waiting);
  EXPECT_EQ(fakeRuntime->callCount("i-1-web", ContainerCallKind::createContainer), 0);
}

TEST_F(ContainerStartTest, EveryStartBeginsWithAnEmptyLogThatReplacesTheEntry) {
  startWeb(web());
  const std::shared_ptr<ContainerLog> first = run(service->getContainerLog(kInstance, "web"));
  ASSERT_NE(first, nullptr);
  // Puts a line in the first log, so that a second start which kept the old content could not
  // pass.
  run(first->append("from the first start"));
  startWeb(web());
  const std::shared_ptr<ContainerLog> second = run(service->getContainerLog(kInstance, "web"));
  ASSERT_NE(second, nullptr);
  // A new object, not the old one emptied: whoever still holds the first log keeps it with its
  // line.
  EXPECT_NE(second, first);
  EXPECT_TRUE(run(second->read(0)).empty());
}

}  // namespace
}  // namespace mirn::testing
