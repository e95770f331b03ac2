/*
 * Drives the container service's settings, log, order and image operations and compares what each
 * call returns with the peer's memory, the files under the data root and the update streams. The
 * fixture's SetUp writes one template and starts the service, and create() then makes instances
 * from it. A stream of updates is subscribed to before the calls under test and closed before it
 * is drained, so it shows exactly what was sent in between. Failures are staged through the
 * fixture's write switch or a directory put where a file belongs, and a write gate stages a change
 * in the middle of a save.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container_service_fixture.h"
#include "instance_samples.h"
#include "logic/container_log.h"
#include "models/container_error.h"
#include "platform/file_contents.h"
#include "runtime/testing/fake_images.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

class OperationsTest : public ContainerServiceFixture {
 protected:
  // The template is in place before start(), so create() can name "app" in every test.
  void SetUp() override {
    writeTemplate("app", "services:\n  web:\n    image: busybox\n");
    start();
  }

  // The clock moves on by a minute after each creation, so instances made one after another get
  // different creation times and an oldest-first listing has one possible result.
  AppInstance create(const std::string& id) {
    const AppInstance created =
        run(service->createInstance("app", "", id, id + " name", folder(id).string(), {}, {}));
    clocks->advance(std::chrono::minutes(1));
    return created;
  }
  fs::path folder(const std::string& id) const { return dataRoot() / "apps" / ("app-" + id); }
  // Reads the instance files through a store of its own, so the answer comes from disk and not
  // from the service's memory. An id without a file throws, which fails the calling test.
  InstanceMetadata persistedMetadata(const std::string& id) {
    for (const auto& persisted : run(InstanceStore(OwnFolder::resolve(dataRoot())).loadAll()).instances) {
      if (persisted.metadata.id == id) return persisted.metadata;
    }
    throw std::runtime_error("no file for " + id);
  }
  // Subscribes to `id`'s own stream, so updates through either route show.
  AsyncStream<InstanceStateUpdate> follow(const std::string& id) {
    return run(service->getStateStream(id))->subscribe();
  }
  // Closes the stream first, because draining needs an end to run to. Call it last in a test:
  // updates sent after the close are not part of the result.
  std::vector<InstanceStateUpdate> sent(const std::string& id, AsyncStream<InstanceStateUpdate>& updates) {
    run(service->getStateStream(id))->close();
    return run(drainStream(updates));
  }
};

TEST_F(OperationsTest, ListsEveryInstanceOldestFirst) {
  EXPECT_TRUE(run(service->listInstances()).empty());
  // The ids are created out of alphabetical order, so sorting by id would give a, b, c and fail
  // the check for c, a, b.
  create("c");
  create("a");
  create("b");
  // An instance that is being removed must still be listed, and at its old place.
  AppInstance removing = peer->instances().at("a");
  removing.state = InstanceState::removing;
  peer->setInstance(removing);
  std::vector<std::string> ids;
  for (const auto& instance : run(service->listInstances())) ids.push_back(instance.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(OperationsTest, SettingsOfAnUnknownInstanceFailWithItsLine) {
  auto globalUpdates = peer->globalStateStream()->subscribe();
  ::testing::internal::CaptureStderr();
  // Caught by hand rather than with EXPECT_THROW because the message is checked too. ADD_FAILURE
  // is reached only if the call returns.
  try {
    run(service->setAutoStart("ghost", true));
    ADD_FAILURE() << "accepted";
  } catch (const ContainerError& error) {
    EXPECT_STREQ(error.what(), "Instance not found: ghost");
  }
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Instance not found: ghost"), std::string::npos);
  EXPECT_ANY_THROW(run(service->renameInstance("ghost", "x")));
  EXPECT_ANY_THROW(run(service->dismissNotice("ghost", "x")));
  EXPECT_ANY_THROW(run(service->restoreAllNotices("ghost")));
  peer->globalStateStream()->close();
  // The subscription began before the first call, so an event sent for the unknown id by any of
  // the four operations would show up here.
  EXPECT_TRUE(run(drainStream(globalUpdates)).empty());
}

TEST_F(OperationsTest, EachSettingIsStoredAnnouncedAndWritten) {
  create("a");
  auto updates = follow("a");
  AppInstance result = run(service->setAutoStart("a", true));
  EXPECT_TRUE(result.autoStart);
  result = run(service->setAutoStart("a", false));
  EXPECT_FALSE(result.autoStart);
  EXPECT_FALSE(persistedMetadata("a").autoStart);

  // Dismissing the same notice twice leaves one id in the set, yet each call is a write of its
  // own: two calls, two attempts.
  const int writesBefore = writes.attempts;
  result = run(service->dismissNotice("a", "first-login"));
  result = run(service->dismissNotice("a", "first-login"));
  EXPECT_EQ(writes.attempts, writesBefore + 2);
  EXPECT_EQ(result.dismissedNoticeIds, std::set<std::string>{"first-login"});
  EXPECT_EQ(persistedMetadata("a").dismissedNoticeIds, std::set<std::string>{"first-login"});

  // Port conflicts are put in memory directly, so that the rename has a field unrelated to
  // metadata that it could lose.
  AppInstance withConflicts = peer->instances().at("a");
  withConflicts.portConflicts = {PortConflict{8080, "web", "Address already in use", ExposedPort::TransportProtocol::tcp}};
  peer->setInstance(withConflicts);
  // An empty name is accepted and stored as it is, not replaced or refused.
  result = run(service->renameInstance("a", ""));
  EXPECT_EQ(result.name, "");
  // The rename changes the name only.
  EXPECT_EQ(result.dismissedNoticeIds, std::set<std::string>{"first-login"});
  EXPECT_EQ(result.portConflicts, withConflicts.portConflicts);
  EXPECT_EQ(persistedMetadata("a").name, "");
  EXPECT_EQ(persistedMetadata("a").dismissedNoticeIds, std::set<std::string>{"first-login"});

  // The second call finds nothing left to restore and still succeeds, with an event of its own.
  result = run(service->restoreAllNotices("a"));
  result = run(service->restoreAllNotices("a"));
  EXPECT_TRUE(result.dismissedNoticeIds.empty());
  EXPECT_EQ(peer->instances().at("a"), result);

  // Seven service calls give seven events in call order, repeats included. The direct
  // setInstance() above adds none. The rename's text ends after "Renamed to " because the new name
  // is empty.
  std::vector<std::pair<std::string, std::string>> events;
  for (const auto& update : sent("a", updates)) events.emplace_back(update.eventType, update.message.value_or(""));
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{
                        {"autostart_changed", "AutoStart set to true"},
                        {"autostart_changed", "AutoStart set to false"},
                        {"notice_dismissed", "Dismissed notice first-login"},
                        {"notice_dismissed", "Dismissed notice first-login"},
                        {"instance_renamed", "Renamed to "},
                        {"notices_restored", "Restored all notices"},
                        {"notices_restored", "Restored all notices"},
                    }));
}

TEST_F(OperationsTest, AnInstanceWithoutMetadataIsChangedAndWrittenAsItWas) {
  TestFolder data;
  AppInstance plain = sampleInstance("p");
  plain.dataPath = data.path().string();
  // Seeded straight into the peer, since createInstance() would go through the template. Neither
  // compose carries metadata here.
  peer->seedInstance(plain, MergedCompose(MirnCompose({}, std::nullopt), MirnCompose({}, std::nullopt), {}));
  auto updates = follow("p");
  EXPECT_TRUE(run(service->setAutoStart("p", true)).autoStart);
  EXPECT_EQ(run(service->renameInstance("p", "new")).name, "new");
  EXPECT_EQ(run(service->dismissNotice("p", "n")).dismissedNoticeIds.size(), 1u);
  EXPECT_TRUE(run(service->restoreAllNotices("p")).dismissedNoticeIds.empty());
  EXPECT_EQ(sent("p", updates).size(), 4u);
  // The file is written by the changes above, but they must not add an x-mirn section to a compose
  // that had none.
  EXPECT_EQ(readFileContents(data.path() / InstanceStore::kInstanceFileName).find("x-mirn"), std::string::npos);
}

TEST_F(OperationsTest, AFailedSaveChangesNothingAndSendsNoEvent) {
  create("a");
  // Both snapshots are taken before writes start to fail. A change put in memory ahead of its save
  // would differ from them afterwards.
  const AppInstance before = peer->instances().at("a");
  const auto compose = peer->compose("a");
  auto updates = follow("a");
  writes.failing = true;
  EXPECT_ANY_THROW(run(service->setAutoStart("a", true)));
  EXPECT_ANY_THROW(run(service->renameInstance("a", "other")));
  EXPECT_ANY_THROW(run(service->dismissNotice("a", "n")));
  EXPECT_ANY_THROW(run(service->restoreAllNotices("a")));
  writes.failing = false;
  EXPECT_EQ(peer->instances().at("a"), before);
  EXPECT_EQ(peer->compose("a"), compose);
  EXPECT_EQ(persistedMetadata("a").name, "a name");
  EXPECT_TRUE(sent("a", updates).empty());
}

TEST_F(OperationsTest, AStateChangeDuringTheSaveIsKept) {
  create("a");
  // With the gate closed the save parks halfway, so the call has to be spawned; run() would wait
  // for it forever.
  writes.gate.close();
  auto change = spawn(service->setAutoStart("a", true));
  writes.gate.waitUntilParked();
  // Changes the state while the save is parked. Storing a copy of the instance taken before the
  // save would bring the old state back, so the result must combine running from here with
  // autoStart from the call.
  AppInstance running = peer->instances().at("a");
  running.state = InstanceState::running;
  peer->setInstance(running);
  writes.gate.open();
  const AppInstance result = change.get();
  EXPECT_EQ(result.state, InstanceState::running);
  EXPECT_TRUE(result.autoStart);
  EXPECT_EQ(peer->instances().at("a"), result);
}

TEST_F(OperationsTest, LogsAreJoinedByLineFeeds) {
  EXPECT_EQ(run(service->getLogs("a", "web", 0)), "No logs available for container: web");
  const auto log = std::make_shared<ContainerLog>("a", "web");
  for (const char* line : {"one", "two", "three", "four", "five"}) run(log->append(line));
  peer->seedLog("a", "web", log);
  // A positive limit keeps the last lines, so 2 of five gives "four\nfive"; 0 means no limit.
  EXPECT_EQ(run(service->getLogs("a", "web", 2)), "four\nfive");
  EXPECT_EQ(run(service->getLogs("a", "web", 0)), "one\ntwo\nthree\nfour\nfive");
  EXPECT_EQ(run(service->getLogs("a", "db", 0)), "No logs available for container: db");
  EXPECT_EQ(run(service->getContainerLog("a", "web")), log);
  EXPECT_EQ(run(service->getContainerLog("b", "web")), nullptr);
}

TEST_F(OperationsTest, FollowingAMissingLogEndsAtOnce) {
  auto lines = service->subscribeToLogs("a", "web");
  ASSERT_TRUE(lines);
  // Nobody closes this stream, so the drain returns only because the stream ends by itself.
  EXPECT_TRUE(run(drainStream(*lines)).empty());
}

TEST_F(OperationsTest, TheOrderIsReconciledSavedAndAnnounced) {
  create("a");
  create("b");
  create("c");
  const std::uint64_t version = peer->orderVersion();
  auto globalUpdates = peer->globalStateStream()->subscribe();

  // With a, b and c present, the unknown x is dropped and the unmentioned c goes to the end: b, x,
  // a becomes b, a, c.
  const InstanceOrderResult first = run(service->setInstanceOrder({"b", "x", "a"}));
  EXPECT_EQ(first.order, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(first.orderVersion, version + 1);
  EXPECT_EQ(readFileContents(dataRoot() / "mirn-order.json"), R"(["b","a","c"])");
  // Asking for the order already in force still counts as a change and raises the version again.
  const InstanceOrderResult again = run(service->setInstanceOrder({"b", "x", "a"}));
  EXPECT_EQ(again.order, first.order);
  EXPECT_EQ(again.orderVersion, version + 2);
  // Each id once.
  EXPECT_EQ(run(service->setInstanceOrder({"a", "a"})).order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(run(service->getInstanceOrder()), (std::vector<std::string>{"a", "b", "c"}));

  peer->globalStateStream()->close();
  const auto updates = run(drainStream(globalUpdates));
  // One update for each of the three setInstanceOrder() calls; the creations came before the
  // subscription.
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0].eventType, "instance_order_changed");
  EXPECT_EQ(updates[0].changedInstanceId, std::nullopt);
  EXPECT_EQ(updates[0].instanceOrder, first.order);
  EXPECT_EQ(updates[0].instances.size(), 3u);
}

TEST_F(OperationsTest, AnOrderThatCannotBeSavedChangesNothing) {
  create("a");
  const auto order = peer->instanceOrder();
  const std::uint64_t version = peer->orderVersion();
  // A directory under the file's name makes the save fail. The file has to go first, because a
  // directory cannot be created over it.
  fs::remove(dataRoot() / "mirn-order.json");
  fs::create_directories(dataRoot() / "mirn-order.json");
  auto globalUpdates = peer->globalStateStream()->subscribe();
  // This order names the only instance there is, so the unchanged version and the empty stream are
  // what prove that nothing was applied.
  EXPECT_ANY_THROW(run(service->setInstanceOrder({"a"})));
  EXPECT_EQ(peer->instanceOrder(), order);
  EXPECT_EQ(peer->orderVersion(), version);
  peer->globalStateStream()->close();
  EXPECT_TRUE(run(drainStream(globalUpdates)).empty());
}

TEST_F(OperationsTest, ImagesAreLookedUpWithoutPulling) {
  images->add(runtime::testing::makeRecord("docker.io/library/busybox:1.35"));
  EXPECT_FALSE(run(service->imageExists("never/pulled:1")));
  EXPECT_TRUE(run(service->imageExists("docker.io/library/busybox:1.35")));
  // Neither the miss nor the hit above may start a pull.
  EXPECT_TRUE(images->pullCalls().empty());
}

}  // namespace
}  // namespace mirn::testing
