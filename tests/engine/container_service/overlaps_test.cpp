// Two operations of the instance manager that overlap: the first is parked
// at a gate of the runtime double (or of a file writer), the second runs
// meanwhile, then the gate opens. Each row plays one overlap and states how
// everything ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "instance_lifecycle_fixture.h"
#include "platform/uuid.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

using runtime::ContainerStatistics;
using runtime::CpuStatistics;
using runtime::MemoryStatistics;

// One container, "web".
const std::string kOneContainer = std::string("services:\n  web:\n    image: ") + kImage + "\n";
// Outcomes compare ids as text, so the installed instance is expected under exactly this
// upper-case spelling.
constexpr const char* kInstalled = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";

// How an overlap ends.
struct Outcome {
  // The comparison is exact in both directions: a missing instance and a left-over one both fail.
  // A field that a row leaves out is empty and so expects nothing, which is why Outcome{} means
  // that no trace remains.
  std::map<std::string, InstanceState> instances;
  // In memory and in mirn-order.json alike.
  std::vector<std::string> order;
  // Instances whose instance file is on disk.
  std::set<std::string> instanceFiles;
  // Every row leaves this empty, so a CPU sample stored by a reading that outlived its container
  // fails the row.
  std::set<std::string> cpuSampleKeys;
  // Containers the runtime double has running.
  std::set<std::string> running;
};

// The rows play on the fixture from outside it.
class OverlapsTest : public InstanceLifecycleFixture {
 public:
  using InstanceLifecycleFixture::kInstance;
  using InstanceLifecycleFixture::run;
  using InstanceLifecycleFixture::spawn;
  using InstanceLifecycleFixture::fakeRuntime;
  using InstanceLifecycleFixture::orderWrites;
  using InstanceLifecycleFixture::service;

  // Adds to the base fixture what the rows need: an "app" in the catalog, its image, and one
  // scripted statistics reading. That reading belongs to the container of kInstance alone, so the
  // statistics rows use that id and not "a".
  void SetUp() override {
    InstanceLifecycleFixture::SetUp();
    writeFiles(catalog.path(), {{"app/manifest.yaml", "id: app\nname: App\ndescription: d\nicon: icon.png\n"},
                                {"app/mirn-compose/v1.0.yaml", kOneContainer}});
    images->add(runtime::testing::makeRecord(kImage));
    fakeRuntime->container(containerOf(kInstance)).statistics = {
        ContainerStatistics{MemoryStatistics{1024, 0}, CpuStatistics{1'000}}};
  }

  // The instance id followed by the service name in kOneContainer, so "a" gives "a-web".
  static std::string containerOf(const std::string& id) { return id + "-web"; }

  AppInstance create(const std::string& id) {
    return run(service->createInstance("app", "", id, id + " name", dataPath(id).string(), {}, {}));
  }
  // Returns at once with a future, because a creation held at a closed gate would block create()
  // and with it the thread that has to open the gate.
  std::future<AppInstance> spawnCreate(const std::string& id) {
    return spawn(service->createInstance("app", "", id, id + " name", dataPath(id).string(), {}, {}));
  }
  // Installs "app" as kInstalled (in apps/app-<id> as well), not started;
  // the stream ends with the install.
  AsyncStream<InstallProgressUpdate> spawnInstall() {
    return service->installInstance("app", "", "Installed", *Uuid::parse(kInstalled), {}, {}, {}, false);
  }
  // Waits until `count` order changes are saving or waiting for their turn.
  void waitForOrderChanges(std::size_t count) {
    // Adds the change parked at the save to those queued behind it: with two overlapping changes,
    // one parked plus one waiting gives 2. Rows wait for 1 before starting the second change;
    // otherwise either could come first and the expected order would be left to chance.
    eventually([&] { return orderWrites.gate.parked() + peer->orderChangesWaiting() == count; });
  }
  // The first statistics reading of the subscriber, parked at the runtime.
  AsyncStream<InstanceResourceMetrics> parkStatisticsReading(const std::string& id) {
    // The gate closes before the subscription, or the reading could slip through before it is
    // held. On return the reading is parked, and the caller has to open the gate before draining
    // the samples.
    fakeRuntime->container(containerOf(id)).statisticsGate.close();
    AsyncStream<InstanceResourceMetrics> samples = service->subscribeToStatistics(id);
    fakeRuntime->container(containerOf(id)).statisticsGate.waitUntilParked();
    return samples;
  }

  // Compares the settled state with the row's outcome, in memory as well as on disk. It is meant
  // to run once all spawned work has ended; otherwise it would look at a state still changing.
  void expectEnd(const Outcome& expected) {
    std::map<std::string, InstanceState> instances;
    for (const auto& [id, instance] : peer->instances()) instances.emplace(id, instance.state);
    EXPECT_EQ(instances, expected.instances);
    EXPECT_EQ(peer->instanceOrder(), expected.order);
    // A new store reads the order from the file, so a change that reached memory but not the disk
    // is caught.
    EXPECT_EQ(InstanceOrderStore(OwnFolder::resolve(dataRoot())).load(), expected.order);
    std::set<std::string> instanceFiles;
    // Only these ids are looked for on disk. A row that uses another id needs it added here, or a
    // file left behind would go unnoticed.
    for (const std::string id : {kInstance, "a", "b", "c", kInstalled}) {
      if (fs::exists(dataPath(id) / InstanceStore::kInstanceFileName)) instanceFiles.insert(id);
    }
    EXPECT_EQ(instanceFiles, expected.instanceFiles);
    EXPECT_EQ(peer->cpuSampleKeys(), expected.cpuSampleKeys);
    std::set<std::string> running;
    // kInstalled is left out because spawnInstall() does not start what it installs.
    for (const std::string id : {kInstance, "a", "b", "c"}) {
      if (leftRunning(containerOf(id))) running.insert(containerOf(id));
    }
    EXPECT_EQ(running, expected.running);
  }
};

// One row: the name becomes the test's name, play stages the overlap on the fixture, and end is
// compared when play returns.
struct Overlap {
  std::string name;
  std::function<void(OverlapsTest&)> play;
  Outcome end;
};

// Each row runs in a fresh instance manager of its own.
class OverlapRow : public OverlapsTest {
 public:
  explicit OverlapRow(const Overlap& overlap) : overlap_(overlap) {}
  // A play has to collect its futures and drain its streams itself, since the outcome is checked
  // right after it.
  void TestBody() override {
    overlap_.play(*this);
    expectEnd(overlap_.end);
  }

 private:
  // Held by reference, which works because the rows are static and outlive the tests.
  const Overlap& overlap_;
};

// The vector is built once and never changed, so the references that the registration below
// captures stay valid until the tests run.
const std::vector<Overlap>& overlaps() {
  static const std::vector<Overlap> rows = {
      {"CreateHeldAtItsOrderSaveThenCreate",
       [](OverlapsTest& t) {
         t.orderWrites.gate.close();
         auto first = t.spawnCreate("a");
         t.waitForOrderChanges(1);
         // The second creation queues behind the first, which is parked at its save. Both ids must
         // survive: a list computed before its turn came would lack "a".
         auto second = t.spawnCreate("b");
         t.waitForOrderChanges(2);
         t.orderWrites.gate.open();
         first.get();
         second.get();
       },
       Outcome{.instances = {{"a", InstanceState::stopped}, {"b", InstanceState::stopped}},
           .order = {"a", "b"},
           .instanceFiles = {"a", "b"}}},
      {"RemovalHeldAtItsOrderSaveThenInstall",
       [](OverlapsTest& t) {
         // Created before the gate closes, so its own order save goes through and only the
         // overlapping changes are held.
         t.create("a");
         t.orderWrites.gate.close();
         auto removal = t.spawn(t.service->removeInstance("a", true));
         t.waitForOrderChanges(1);
         // The install queues while the removal of "a" is still being saved. It must build on the
         // order without "a", or the removed id would come back.
         auto install = t.spawnInstall();
         t.waitForOrderChanges(2);
         t.orderWrites.gate.open();
         removal.get();
         EXPECT_EQ(t.run(drainStream(install)).back().phase, InstallPhase::completed);
       },
       Outcome{.instances = {{kInstalled, InstanceState::stopped}}, .order = {kInstalled}, .instanceFiles = {kInstalled}}},
      {"InstallHeldAtItsOrderSaveThenRemoval",
       [](OverlapsTest& t) {
         t.create("a");
         t.orderWrites.gate.close();
         auto install = t.spawnInstall();
         t.waitForOrderChanges(1);
         // The reverse of the row above: the removal waits for the install, then has to take out
         // "a" and leave the newly added id alone.
         auto removal = t.spawn(t.service->removeInstance("a", true));
         t.waitForOrderChanges(2);
         t.orderWrites.gate.open();
         removal.get();
         EXPECT_EQ(t.run(drainStream(install)).back().phase, InstallPhase::completed);
       },
       Outcome{.instances = {{kInstalled, InstanceState::stopped}}, .order = {kInstalled}, .instanceFiles = {kInstalled}}},
      {"SetInstanceOrderHeldAtItsSaveThenCreate",
       [](OverlapsTest& t) {
         t.create("a");
         t.create("b");
         t.orderWrites.gate.close();
         // The reorder is saved first as b, a, and the creation then appends c to that: b, a, c.
         auto reorder = t.spawn(t.service->setInstanceOrder({"b", "a"}));
         t.waitForOrderChanges(1);
         auto create = t.spawnCreate("c");
         t.waitForOrderChanges(2);
         t.orderWrites.gate.open();
         EXPECT_EQ(reorder.get().order, (std::vector<std::string>{"b", "a"}));
         create.get();
       },
       Outcome{.instances = {{"a", InstanceState::stopped}, {"b", InstanceState::stopped}, {"c", InstanceState::stopped}},
           .order = {"b", "a", "c"},
           .instanceFiles = {"a", "b", "c"}}},
      {"CreateHeldAtItsOrderSaveThenSetInstanceOrder",
       [](OverlapsTest& t) {
         t.create("a");
         t.create("b");
         t.orderWrites.gate.close();
         auto create = t.spawnCreate("c");
         t.waitForOrderChanges(1);
         // This request names only b and a, but c has joined by the time its turn comes. It is
         // reconciled with the list of that moment, so c is kept at the end and the call returns
         // b, a, c.
         auto reorder = t.spawn(t.service->setInstanceOrder({"b", "a"}));
         t.waitForOrderChanges(2);
         t.orderWrites.gate.open();
         create.get();
         EXPECT_EQ(reorder.get().order, (std::vector<std::string>{"b", "a", "c"}));
       },
       Outcome{.instances = {{"a", InstanceState::stopped}, {"b", InstanceState::stopped}, {"c", InstanceState::stopped}},
           .order = {"b", "a", "c"},
           .instanceFiles = {"a", "b", "c"}}},
      {"StatisticsReadingParkedThenStop",
       [](OverlapsTest& t) {
         t.create(OverlapsTest::kInstance);
         t.run(t.service->startInstance(OverlapsTest::kInstance));
         auto samples = t.parkStatisticsReading(OverlapsTest::kInstance);
         // The stop runs to its end while the reading is still parked, so the gate opens on a
         // container that has already stopped.
         t.run(t.service->stopInstance(OverlapsTest::kInstance));
         t.fakeRuntime->container(OverlapsTest::containerOf(OverlapsTest::kInstance)).statisticsGate.open();
         // The reading of a container that no longer runs is no sample.
         EXPECT_TRUE(t.run(drainStream(samples)).empty());
       },
       Outcome{.instances = {{OverlapsTest::kInstance, InstanceState::stopped}},
           .order = {OverlapsTest::kInstance},
           .instanceFiles = {OverlapsTest::kInstance}}},
      {"StatisticsReadingParkedThenRemoval",
       [](OverlapsTest& t) {
         t.create(OverlapsTest::kInstance);
         t.run(t.service->startInstance(OverlapsTest::kInstance));
         auto samples = t.parkStatisticsReading(OverlapsTest::kInstance);
         // As with the stop, but now the instance itself is gone when the reading resumes. The
         // late reading must neither yield a sample nor leave a CPU sample key for a removed
         // instance.
         t.run(t.service->removeInstance(OverlapsTest::kInstance, true));
         t.fakeRuntime->container(OverlapsTest::containerOf(OverlapsTest::kInstance)).statisticsGate.open();
         EXPECT_TRUE(t.run(drainStream(samples)).empty());
       },
       Outcome{}},
  };
  return rows;
}

// One test per row, named after it.
const bool overlapRowsRegistered = [] {
  // Runs while static objects are initialised, so the rows are registered before the test run
  // begins. The factory returns OverlapsTest* because googletest takes the fixture class from that
  // type and wants one class for the whole suite.
  for (const Overlap& overlap : overlaps()) {
    ::testing::RegisterTest("Overlaps", overlap.name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                            [&overlap]() -> OverlapsTest* { return new OverlapRow(overlap); });
  }
  return true;
}();

}  // namespace
}  // namespace mirn::testing
