/*
 * Drives the container service through successive engine starts over one data root: a test creates
 * instances, alters what lies on disk or in memory, then builds another service over the same root
 * and checks what initialize() brings back. What passes from one start to the next is the instance
 * files in the folders under apps and the list in mirn-order.json. restart() does start() and
 * initialize() in one go; tests that must arm a failure or subscribe to a stream first make the
 * two calls apart. Auto-starts go on after initialize() has returned, so their tests wait for an
 * event or a log line before they check any state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "container_service_fixture.h"
#include "log_capture.h"
#include "platform/file_contents.h"
#include "runtime/errors.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

class RestoreTest : public ContainerServiceFixture {
 protected:
  void SetUp() override {
    writeTemplate("app", "services:\n  web:\n    image: busybox\n  db:\n    image: redis\n");
    writeTemplate("gone", "services:\n  only:\n    image: busybox\n");
    // The service is started but not initialized: tests create instances through it first, or call
    // initialize() themselves when that call is what they check.
    start();
  }

  // Creates instances on the current service, one minute apart.
  void create(const std::string& templateId, const std::string& id) {
    run(service->createInstance(templateId, "", id, "name " + id, folderOf(templateId, id).string(), {}, {}));
    // The step gives each instance its own creation time, so the order a, b, c that is expected
    // without a usable order file does not rest on equal times.
    clocks->advance(std::chrono::minutes(1));
  }
  // The folder the engine picks for an instance: template "app" and id "a" give apps/app-a.
  fs::path folderOf(const std::string& templateId, const std::string& id) const {
    return dataRoot() / "apps" / (templateId + "-" + id);
  }
  // The temporary stream truncates the old file and is closed at the end of the statement, so a
  // start that follows reads the whole new text.
  void writeOrder(const std::string& text) { std::ofstream(dataRoot() / "mirn-order.json") << text; }
  std::string orderText() const { return readFileContents(dataRoot() / "mirn-order.json"); }

  // A fresh service over the same root, as at the next engine start.
  void restart() {
    start();
    run(service->initialize());
  }

  // Reads `updates` until every one of `awaited` (instance id, event type)
  // has arrived, in any order.
  void awaitEvents(AsyncStream<GlobalStateUpdate>& updates, std::set<std::pair<std::string, std::string>> awaited) {
    // The coroutine reaches `awaited` and `updates` through the lambda's captures, so the lambda
    // has to be a named local that outlives it; run() below drives it to its end before either
    // goes away.
    auto until = [&]() -> asio::awaitable<bool> {
      while (!awaited.empty()) {
        auto update = co_await updates.next();
        // A stream that ends early gives false and so a failed assertion, not a wait without end.
        if (!update) co_return false;
        // Erasing a pair that is not awaited does nothing, so unrelated and repeated events pass
        // by. Updates read here are used up: a later drain of the same stream sees only what
        // follows.
        if (update->changedInstanceId) awaited.erase({*update->changedInstanceId, update->eventType});
      }
      co_return true;
    };
    ASSERT_TRUE(run(until()));
  }
  // The events for `instanceId` among every global update sent so far; ends
  // the stream.
  std::vector<std::string> eventsFor(AsyncStream<GlobalStateUpdate>& updates, const std::string& instanceId) {
    peer->globalStateStream()->close();
    std::vector<std::string> events;
    for (const GlobalStateUpdate& update : run(drainStream(updates))) {
      // An update that concerns no instance has an empty optional, which compares unequal to any
      // id and is left out.
      if (update.changedInstanceId == instanceId) events.push_back(update.eventType);
    }
    return events;
  }
};

TEST_F(RestoreTest, RestoresEveryInstanceStoppedWithItsRecordedValues) {
  create("app", "a");
  run(service->dismissNotice("a", "n1"));
  create("gone", "b");
  // The catalog moves on: a later version of one template, the other removed.
  writeFiles(catalog.path(), {{"app/mirn-compose/v2.0.yaml", "services:\n  web:\n    image: busybox\n"}});
  fs::remove_all(catalog.path() / "gone");
  // A copy, because restart() replaces the service and the creation time is still compared
  // afterwards.
  const AppInstance before = peer->instances().at("a");
  // The old service ends with the instance marked as running, as after an engine that stopped
  // while containers were up. The restored instance must read stopped all the same.
  peer->setInstance([&] {
    AppInstance running = before;
    running.state = InstanceState::running;
    return running;
  }());

  LogCapture log;
  restart();
  const auto restored = peer->instances();
  ASSERT_EQ(restored.size(), 2u);
  const AppInstance& a = restored.at("a");
  EXPECT_EQ(a.state, InstanceState::stopped);
  // The version recorded at creation, the services of the current document.
  EXPECT_EQ(a.templateVersion, "1.2");
  // Version 2.0 of the template has only web, so db is gone from the states although the recorded
  // version stays 1.2: the version comes from the instance file, the services from the catalog.
  EXPECT_EQ(a.containerStates, (std::map<std::string, ContainerState>{{"web", ContainerState::stopped}}));
  EXPECT_EQ(a.createdAt, before.createdAt);
  EXPECT_EQ(a.name, "name a");
  EXPECT_EQ(a.dismissedNoticeIds, std::set<std::string>{"n1"});
  EXPECT_EQ(a.dataPath, folderOf("app", "a").string());
  EXPECT_FALSE(a.autoStart);
  EXPECT_FALSE(a.installProgress);

  const AppInstance& b = restored.at("b");
  EXPECT_EQ(b.state, InstanceState::stopped);
  // With its template gone the instance is still restored, with no services, so it can be listed
  // and removed.
  EXPECT_TRUE(b.containerStates.empty());
  ASSERT_TRUE(peer->compose("b"));
  EXPECT_TRUE(peer->compose("b")->services().empty());
  EXPECT_EQ(run(service->listInstances()).size(), 2u);

  const std::string lines = log.contents();
  EXPECT_NE(lines.find("Template gone not found in catalog, using empty template"), std::string::npos);
  EXPECT_NE(lines.find("Restored instance: name a (autoStart: false)"), std::string::npos);
  EXPECT_NE(lines.find("Loaded 2 persisted instances"), std::string::npos);
  EXPECT_NE(lines.find("ContainerService initialization complete"), std::string::npos);
  EXPECT_EQ(lines.find("Auto-starting"), std::string::npos);
  EXPECT_TRUE(peer->isInitialized());
}

TEST_F(RestoreTest, AnInstanceKeepsTheFolderItsFileWasFoundIn) {
  create("app", "a");
  // The folder's name no longer follows from template and id, so the path expected below can only
  // come from where the file was found.
  fs::rename(folderOf("app", "a"), dataRoot() / "apps" / "elsewhere");
  restart();
  EXPECT_EQ(peer->instances().at("a").dataPath, (dataRoot() / "apps" / "elsewhere").string());
  // Its removal removes that folder: nothing lists it again.
  run(service->removeInstance("a", true));
  EXPECT_FALSE(fs::exists(dataRoot() / "apps" / "elsewhere"));
  // Had the removal deleted a path worked out from the names, apps/app-a, the file in "elsewhere"
  // would still be there and this start would bring the instance back.
  restart();
  EXPECT_TRUE(peer->instances().empty());
}

// Copies of an instance's folder made by hand beside it, listed in whatever
// order the file system lists them: the instance keeps the folder the engine
// made for it, and the copies stay as they are.
TEST_F(RestoreTest, AnInstanceCopiedToOtherFoldersKeepsItsOwnFolder) {
  create("app", "a");
  // Each copy holds an instance file with the same id, so five folders claim "a". In a sorted
  // listing "a-copy" comes before "app-a" and the others after it, so neither taking the first nor
  // taking the last folder would pass by luck.
  for (const char* copy : {"a-copy", "backup", "old", "zz"}) {
    fs::copy(folderOf("app", "a"), dataRoot() / "apps" / copy, fs::copy_options::recursive);
  }
  restart();
  EXPECT_EQ(peer->instances().size(), 1u);
  EXPECT_EQ(peer->instances().at("a").dataPath, folderOf("app", "a").string());
  run(service->removeInstance("a", true));
  EXPECT_FALSE(fs::exists(folderOf("app", "a")));
  // Removing the instance with its data deletes its own folder alone; the copies must still hold
  // their instance files.
  for (const char* copy : {"a-copy", "backup", "old", "zz"}) {
    EXPECT_TRUE(fs::exists(dataRoot() / "apps" / copy / InstanceStore::kInstanceFileName)) << copy;
  }
}

TEST_F(RestoreTest, AFileWhoseNamesWouldLeaveTheAppsFolderKeepsItsOwnFolder) {
  create("app", "a");
  const fs::path file = folderOf("app", "a") / InstanceStore::kInstanceFileName;
  std::string text = readFileContents(file);
  const std::string field = "templateId: app";
  // Stops here if the file spells the field otherwise: replace() at npos would throw and hide the
  // reason.
  ASSERT_NE(text.find(field), std::string::npos);
  // Put together as folderOf() does it, these names give apps/../../outside-a, which lies beside
  // the data root and not under apps. The restored path must be the folder the file is in.
  text.replace(text.find(field), field.size(), "templateId: ../../outside");
  std::ofstream(file, std::ios::trunc) << text;
  restart();
  EXPECT_EQ(peer->instances().at("a").dataPath, folderOf("app", "a").string());
  EXPECT_TRUE(peer->isInitialized());
}

TEST_F(RestoreTest, TheOrderIsFittedToTheInstancesAndSavedOnlyWhenItChanged) {
  create("app", "a");
  create("app", "b");
  create("app", "c");
  // Each row holds the file before the start and the text expected after it. From b, x, a the
  // unknown x is dropped and the missing c goes to the end, giving b, a, c. Text that is no JSON
  // counts as no order, so the instances come in order of creation. A repeated id keeps its first
  // place: a, a, c, b becomes a, c, b.
  const struct {
    std::string stored;
    std::string written;
  } cases[] = {
      {R"(["b","x","a"])", R"(["b","a","c"])"},
      // Already fitted: the file is left as it was written.
      {R"([ "c", "a", "b" ])", R"([ "c", "a", "b" ])"},
      {"not json", R"(["a","b","c"])"},
      {R"(["a","a","c","b"])", R"(["a","c","b"])"},
  };
  for (const auto& c : cases) {
    writeOrder(c.stored);
    restart();
    // Compared as text and not as a list: the row with spaces inside its brackets would come out
    // in the compact form if the file were written again.
    EXPECT_EQ(orderText(), c.written) << c.stored;
    // The version counts changes from this start on.
    EXPECT_EQ(peer->orderVersion(), 0u);
  }
  fs::remove(dataRoot() / "mirn-order.json");
  restart();
  EXPECT_EQ(peer->instanceOrder(), (std::vector<std::string>{"a", "b", "c"}));
}

// A passed-over instance file is no removed instance: the stored order keeps
// its place until the file is mended.
TEST_F(RestoreTest, AnInstanceFilePassedOverKeepsItsPlaceInTheStoredOrder) {
  create("app", "a");
  create("app", "b");
  // The reverse of the order of creation, so the last check can tell a kept order from one made
  // anew.
  writeOrder(R"(["b","a"])");
  const fs::path file = folderOf("app", "b") / InstanceStore::kInstanceFileName;
  const std::string kept = readFileContents(file);
  // The bracket is left open, so the YAML cannot be parsed; the folder and the file stay where
  // they are.
  std::ofstream(file, std::ios::trunc) << "services: [unclosed\n";
  restart();
  // Memory and file differ on purpose here: the order in use lists only what was restored, while
  // the stored one still names b.
  EXPECT_EQ(peer->instanceOrder(), std::vector<std::string>{"a"});
  EXPECT_EQ(orderText(), R"(["b","a"])");

  std::ofstream(file, std::ios::trunc) << kept;
  restart();
  // Had b been dropped from the stored order, it would now be added at the end, giving a, b.
  EXPECT_EQ(peer->instanceOrder(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(RestoreTest, NothingToRestoreSavesNoEmptyOrder) {
  LogCapture log;
  run(service->initialize());
  EXPECT_NE(log.contents().find("Loaded 0 persisted instances"), std::string::npos);
  // With no file and no instances there is nothing to fit, so no file appears.
  EXPECT_FALSE(fs::exists(dataRoot() / "mirn-order.json"));
  writeOrder(R"(["x"])");
  restart();
  // Here a stored order did change, since x belongs to no instance, so the empty list is written.
  EXPECT_EQ(orderText(), "[]");
}

TEST_F(RestoreTest, ASecondCallChangesNothing) {
  run(service->initialize());
  create("app", "a");
  run(service->renameInstance("a", "renamed"));
  // The name now differs between memory ("in memory") and file ("renamed"), so a second load would
  // show by bringing back "renamed".
  peer->setInstance([this] {
    AppInstance renamedInMemoryOnly = peer->instances().at("a");
    renamedInMemoryOnly.name = "in memory";
    return renamedInMemoryOnly;
  }());
  LogCapture log;
  run(service->initialize());
  EXPECT_EQ(log.contents().find("Loading persisted instances"), std::string::npos);
  EXPECT_EQ(peer->instances().at("a").name, "in memory");
}

TEST_F(RestoreTest, AnOrderThatCannotBeSavedFailsTheStartButKeepsTheInstances) {
  create("app", "a");
  run(service->setAutoStart("a", true));
  // Without the file the fitted order differs from the stored one, so initialize() has to write it
  // and meets the failure set below.
  fs::remove(dataRoot() / "mirn-order.json");
  start();
  orderWrites.failing = true;
  EXPECT_ANY_THROW(run(service->initialize()));
  // The instances are loaded before the order is saved, so they stay in memory when the save
  // throws; only the steps after it are skipped.
  EXPECT_TRUE(peer->instances().contains("a"));
  EXPECT_EQ(peer->instanceOrder(), std::vector<std::string>{"a"});
  EXPECT_FALSE(peer->isInitialized());

  // No monitor samples a running instance, and nothing starts.
  AppInstance running = peer->instances().at("a");
  running.state = InstanceState::running;
  peer->setInstance(running);
  // The test hands the service a container of its own, so a monitor that did run would find
  // something to take statistics from.
  const auto manager = fakeRuntime->createManager(nullptr, fakeRuntime->createNetwork());
  peer->setRunningContainers(
      "a", {manager->createContainer("a-web", runtime::testing::makeRecord("busybox:latest"),
                                     runtime::Mount::block("/rootfs.ext4", "ext4", "/"), true, {})});
  clocks->advance(std::chrono::seconds(2));
  run(service->listInstances());
  // A running monitor waits on this clock between rounds and would count as one sleeper, as the
  // last test of the file shows after a start that succeeds.
  EXPECT_EQ(clocks->sleeping(), 0u);
  EXPECT_EQ(fakeRuntime->callCount("a-web", runtime::testing::ContainerCallKind::statistics), 0);
  // Instance a is marked for auto-start, so an auto-start would have created a-db. The other
  // container, a-web, says nothing here, because the test created it.
  EXPECT_EQ(fakeRuntime->callCount("a-db", runtime::testing::ContainerCallKind::create), 0);
}

// The start's own files are read only when they are regular files: a FIFO
// would hold the read for good, and anything else there is no file of ours.
// The start fails naming the file, and leaves it as it was.
TEST_F(RestoreTest, AnOrderOrInstanceFileThatIsNoRegularFileFailsTheStartNamingIt) {
  create("app", "a");
  struct Case {
    fs::path file;
    std::string kind;
    std::function<void(const fs::path&)> make;
  };
  // A failed ASSERT returns from the function it stands in, so this lambda has to return void; the
  // loop below goes on after such a failure.
  const auto fifo = [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); };
  // The folder is not empty, so fs::remove cannot delete it, and the row's cleanup uses
  // remove_all.
  const auto folder = [](const fs::path& file) { fs::create_directories(file / "inside"); };
  const fs::path order = dataRoot() / "mirn-order.json";
  const fs::path instanceFile = folderOf("app", "a") / "mirn-compose.yml";
  const std::string kept = readFileContents(instanceFile);
  for (const Case& row : {Case{order, "a FIFO", fifo}, Case{order, "a folder", folder},
                          Case{instanceFile, "a FIFO", fifo}, Case{instanceFile, "a folder", folder}}) {
    SCOPED_TRACE(row.file.string() + " " + row.kind);
    // In the second row for the order file nothing is there any more; fs::remove then returns
    // false without an error.
    fs::remove(row.file);
    row.make(row.file);
    start();
    try {
      run(service->initialize());
      ADD_FAILURE() << "the start went on";
    } catch (const std::exception& error) {
      // The whole text is compared, so the path and the kind both have to be right: the file's
      // path, then " is a FIFO, not a regular file".
      EXPECT_EQ(std::string(error.what()), row.file.string() + " is " + row.kind + ", not a regular file");
    }
    EXPECT_FALSE(peer->isInitialized());
    // The type is asked for without opening the file: opening a FIFO to read would block until a
    // writer came.
    EXPECT_EQ(fs::symlink_status(row.file).type(),
              row.kind == "a FIFO" ? fs::file_type::fifo : fs::file_type::directory);
    fs::remove_all(row.file);
    // The instance file goes back after its row, because the next row and the last restart need an
    // instance to restore. The order file may stay away, as a start does without it.
    if (row.file == instanceFile) std::ofstream(instanceFile) << kept;
  }
  restart();
  EXPECT_TRUE(peer->instances().contains("a"));
}

TEST_F(RestoreTest, EachAutoStartRunsOnItsOwnAndAFailedOneEndsStopped) {
  create("app", "a");
  create("app", "b");
  create("app", "c");
  run(service->setAutoStart("a", true));
  run(service->setAutoStart("b", true));
  // Only web of instance b fails to start; its db can start, so the failed auto-start has to stop
  // that one as well.
  fakeRuntime->container("b-web").startFailure = std::make_exception_ptr(std::runtime_error("exec format error"));
  LogCapture log;
  startWithSnapshots();
  // Both subscriptions come before initialize(), which sets off the auto-starts, so no event is
  // sent before there is a reader.
  auto all = peer->globalStateStream()->subscribe();
  auto bUpdates = run(service->getStateStream("b"))->subscribe();
  run(service->initialize());
  // The two starts end in either order.
  awaitEvents(all, {{"a", "instance_running"}, {"b", "autostart_failed"}});

  EXPECT_EQ(peer->instances().at("a").state, InstanceState::running);
  const AppInstance b = peer->instances().at("b");
  EXPECT_EQ(b.state, InstanceState::stopped);
  EXPECT_EQ(b.containerStates, (std::map<std::string, ContainerState>{{"db", ContainerState::stopped},
                                                                      {"web", ContainerState::stopped}}));
  EXPECT_FALSE(leftRunning("b-db"));
  EXPECT_FALSE(leftRunning("b-web"));
  // Without the mark, c is left alone.
  EXPECT_EQ(peer->instances().at("c").state, InstanceState::stopped);
  EXPECT_FALSE(fakeRuntime->containerRecord("c-web"));
  const std::string lines = log.contents();
  EXPECT_NE(lines.find("Auto-starting 2 instances..."), std::string::npos);
  // Searches again from just behind the first hit: the line is logged once for the whole batch,
  // not once for each instance.
  EXPECT_EQ(lines.find("Auto-starting", lines.find("Auto-starting") + 1), std::string::npos);
  EXPECT_NE(lines.find("Auto-started instance: name a"), std::string::npos);
  EXPECT_NE(lines.find("Failed to auto-start name b: exec format error"), std::string::npos);

  // One event tells of the failure, with its text; no "start_failed".
  peer->globalStateStream()->close();
  // Both streams have to end before the drain below, which reads b's updates up to the end of its
  // stream.
  run(service->getStateStream("b"))->close();
  std::vector<std::string> failures;
  for (const InstanceStateUpdate& update : run(drainStream(bUpdates))) {
    EXPECT_NE(update.eventType, "start_failed");
    // An event without a message is recorded as empty text, so it fails the comparison below and
    // is not passed over.
    if (update.eventType == "autostart_failed") failures.push_back(update.message.value_or(""));
  }
  EXPECT_EQ(failures, std::vector<std::string>{"exec format error"});
}

TEST_F(RestoreTest, AnAutoStartEndedByARemovalSendsNothingForTheInstance) {
  create("app", "a");
  run(service->setAutoStart("a", true));
  runtime::testing::Gate& starts = fakeRuntime->container("a-web").startGate;
  // A closed gate holds the start of a-web midway, so the removal is sure to meet an auto-start
  // that is under way.
  starts.close();
  LogCapture log;
  startWithSnapshots();
  auto all = peer->globalStateStream()->subscribe();
  run(service->initialize());
  starts.waitUntilParked();
  // Spawned and not run, because this thread still has to open the gate that the start is parked
  // at.
  auto removing = spawn(service->removeInstance("a", true));
  // The gate opens only once the instance no longer counts as starting. Opened earlier, the start
  // could finish before the removal had ended it, and the test would check another case.
  eventually([this] { return !peer->isStarting("a"); });
  starts.open();
  removing.get();
  // The log still tells of the ended start, though no event does. The text after the colon is left
  // open, as the cause is not what counts here.
  ASSERT_TRUE(log.waitFor("Failed to auto-start name a: "));

  EXPECT_FALSE(peer->instances().contains("a"));
  const std::vector<std::string> events = eventsFor(all, "a");
  EXPECT_EQ(std::count(events.begin(), events.end(), "autostart_failed"), 0);
  // back() on an empty vector is undefined, so the test stops here if no event came.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "instance_removed");
  EXPECT_FALSE(leftRunning("a-web"));
  EXPECT_FALSE(leftRunning("a-db"));
}

TEST_F(RestoreTest, AnAutoStartWhoseImageCannotBePulledEndsStoppedWithTheRegistrysText) {
  create("app", "a");
  run(service->setAutoStart("a", true));
  // The template says just "busybox"; images are looked up and pulled under the full reference, so
  // the failures have to be set for that name.
  const std::string busybox = "docker.io/library/busybox:latest";
  // The image must be missing locally as well, or the start would use it and never try the pull
  // that fails.
  images->failGet(busybox, std::make_exception_ptr(runtime::RuntimeError(runtime::RuntimeErrorCode::notFound, "none")));
  images->failPull(busybox, std::make_exception_ptr(runtime::RegistryError("unreachable")));
  LogCapture log;
  restart();
  // The two texts are nested: the auto-start's line wraps the pull error, which ends in the
  // registry's own "unreachable".
  ASSERT_TRUE(log.waitFor("Failed to auto-start name a: Failed to pull image " + busybox + ": unreachable"))
      << log.contents();
  EXPECT_EQ(peer->instances().at("a").state, InstanceState::stopped);
}

TEST_F(RestoreTest, WithoutAutoStartInstancesNothingStartsOrIsLogged) {
  create("app", "a");
  LogCapture log;
  restart();
  EXPECT_EQ(log.contents().find("Auto-starting"), std::string::npos);
  EXPECT_EQ(peer->instances().at("a").state, InstanceState::stopped);
  // No record means the container was not even created, which says more than that it is not
  // running.
  EXPECT_FALSE(fakeRuntime->containerRecord("a-web"));
}

TEST_F(RestoreTest, TheMonitorStartsOnceTheStartUpIsComplete) {
  run(service->initialize());
  // The monitor gets to its first sleep in its own time after initialize() returns, so the count
  // is polled and not read once.
  eventually([this] { return clocks->sleeping() == 1; });
}

}  // namespace
}  // namespace mirn::testing
