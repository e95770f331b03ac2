// The test double keeps the contracts the engine relies on.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "runtime/errors.h"
#include "runtime/testing/fake_images.h"
#include "runtime/testing/fake_runtime.h"

namespace mirn::runtime::testing {
namespace {

// Collects what a process writes to its standard output so a test can compare it afterwards. One
// mutex guards both the text and the closed flag, so writing and checking may happen on different
// threads.
class CollectingWriter final : public Writer {
 public:
  // Appends by explicit length, so zero bytes are kept like any others.
  void write(std::span<const std::byte> bytes) override {
    const std::lock_guard lock(mutex_);
    text_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // Only raises the flag; the text stays readable, and a later write would still be appended.
  void close() override {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Returns a copy made under the lock, which later writes cannot change.
  std::string text() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }
  bool closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  bool closed_ = false;
};

// Holds one fake runtime per test. Containers, scripts, counters and the call log are reached
// through it by id, whichever manager was used.
class TestDoubleTest : public ::testing::Test {
 protected:
  // Builds a container through a fresh manager and network, so each call adds one to both creation
  // counters. The manager is a local, and the tests go on using the container after it is out of
  // scope. The callback sets the values that the tests later look for: half a CPU, `output_` as
  // standard output and one read-only bind mount.
  std::shared_ptr<ContainerHandle> makeContainer(const std::string& id) {
    const auto manager = runtime_.createManager(std::make_shared<FakeImageStore>(), runtime_.createNetwork());
    return manager->createContainer(id, makeRecord("web:1"), Mount::block("/snap", "ext4", "/"), true,
                                    [&](ContainerConfiguration& configuration) {
                                      configuration.cpus = 0.5;
                                      configuration.process.stdoutWriter = output_;
                                      configuration.mounts.push_back(Mount::bind("/host", "/data", true));
                                    });
  }

  FakeRuntime runtime_;
  std::shared_ptr<CollectingWriter> output_ = std::make_shared<CollectingWriter>();
};

TEST_F(TestDoubleTest, CapturesTheConfigurationAfterTheCallback) {
  makeContainer("web");
  const auto record = runtime_.containerRecord("web");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->configuration.cpus, 0.5);
  // The callback sets no hostname, so this value has to come from the container's id.
  EXPECT_EQ(record->configuration.hostname, "web");
  ASSERT_EQ(record->configuration.mounts.size(), 1u);
  EXPECT_TRUE(record->configuration.mounts[0].readOnly());
  EXPECT_EQ(runtime_.managersCreated(), 1);
  EXPECT_EQ(runtime_.networksCreated(), 1);
}

TEST_F(TestDoubleTest, CountsDeleteAllAndKeepsItsContainers) {
  makeContainer("web");
  runtime_.deleteAll();
  runtime_.deleteAll();
  EXPECT_EQ(runtime_.deleteAllCalls(), 2);
  EXPECT_TRUE(runtime_.containerRecord("web"));
  // The double only counts deleteAll: after two calls the container still has its record and
  // nothing is listed as deleted.
  EXPECT_TRUE(runtime_.deletedContainers().empty());
}

TEST_F(TestDoubleTest, ExecStartsFromTheMainProcessAndDeliversBytesAsTheyAre) {
  // Three mebibytes of 0xff are not valid UTF-8, and the zero at index 7 would cut the output
  // short if it were handled as a C string.
  std::string bytes(3 * 1024 * 1024, '\xff');
  bytes[7] = '\0';
  runtime_.process("p1").stdoutBytes = bytes;
  runtime_.process("p1").exitCode = 3;
  const auto container = makeContainer("web");
  // The callback replaces only the arguments. The single environment entry and the writer behind
  // `output_` must therefore come from the main process's configuration.
  const auto process = container->exec("p1", [](ProcessConfiguration& configuration) { configuration.args = {"ls"}; });
  const auto record = runtime_.processRecord("p1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->configuration.env.size(), 1u);
  EXPECT_EQ(record->configuration.args, std::vector<std::string>{"ls"});
  process->start();
  EXPECT_EQ(process->wait(), ExitStatus{3});
  EXPECT_EQ(output_->text(), bytes);
  EXPECT_TRUE(output_->closed());
}

TEST_F(TestDoubleTest, ARunningProcessEndsByItsSignal) {
  runtime_.process("forever").neverExits = true;
  runtime_.process("removed").neverExits = true;
  const auto container = makeContainer("web");
  const auto forever = container->exec("forever", {});
  forever->start();
  // A wait that runs out of time throws instead of returning a status, and the process can still
  // be killed and waited for afterwards.
  EXPECT_THROW(forever->wait(0.01), RuntimeError);
  forever->kill(SIGTERM);
  // An end by signal is reported as 128 plus the signal number, here 128 + 15 = 143.
  EXPECT_EQ(forever->wait(), ExitStatus{128 + SIGTERM});

  const auto removed = container->exec("removed", {});
  removed->start();
  removed->remove();
  // Removing a running process counts as SIGKILL, so the status is 128 + 9 = 137 although the test
  // never sends a signal.
  EXPECT_EQ(removed->wait(), ExitStatus{128 + SIGKILL});
}

TEST_F(TestDoubleTest, AGateHoldsAStartUntilOpened) {
  const auto container = makeContainer("web");
  // The gate must be closed before the other thread begins, or the start could pass through before
  // the test gets to stop the container.
  runtime_.container("web").startGate.close();
  auto start = std::async(std::launch::async, [&] { container->start(); });
  // Returns once the start is held at the gate, which guarantees that the stop below falls inside
  // it.
  runtime_.container("web").startGate.waitUntilParked();
  container->stop();  // a stop during the start
  runtime_.container("web").startGate.open();
  start.get();
  const auto record = runtime_.containerRecord("web");
  EXPECT_EQ(record->starts, 1);
  EXPECT_EQ(record->stops, 1);
}

TEST_F(TestDoubleTest, AGateHoldsAnExecBeforeTheProcessExists) {
  const auto container = makeContainer("web");
  runtime_.container("web").execGate.close();
  auto exec = std::async(std::launch::async, [&] { return container->exec("p1", {}); });
  runtime_.container("web").execGate.waitUntilParked();
  // No record may exist while the exec is parked: the process comes into being only after the gate
  // opens.
  EXPECT_FALSE(runtime_.processRecord("p1"));
  runtime_.container("web").execGate.open();
  EXPECT_TRUE(exec.get());
  EXPECT_TRUE(runtime_.processRecord("p1"));
}

TEST_F(TestDoubleTest, ScriptedFailuresAndStatistics) {
  // Scripts are looked up by id, so they can be filled in before the container is created.
  runtime_.container("web").startFailure =
      std::make_exception_ptr(RuntimeError(RuntimeErrorCode::internal, "boot failed"));
  // Each call to statistics() takes the next sample and the last one repeats: the first call
  // yields the memory sample, the second and third both yield the CPU sample.
  runtime_.container("web").statistics = {ContainerStatistics{MemoryStatistics{1, 2}, std::nullopt},
                                          ContainerStatistics{std::nullopt, CpuStatistics{5}}};
  const auto container = makeContainer("web");
  EXPECT_THROW(container->start(), RuntimeError);
  container->stop();
  EXPECT_EQ(container->statistics().memory, (MemoryStatistics{1, 2}));
  EXPECT_EQ(container->statistics().cpu, CpuStatistics{5});
  EXPECT_EQ(container->statistics().cpu, CpuStatistics{5});

  // A second manager, without an image store or network, can delete the container that the first
  // one made, since containers belong to the runtime.
  const auto manager = runtime_.createManager(nullptr, nullptr);
  manager->deleteContainer("web");
  EXPECT_EQ(runtime_.deletedContainers(), std::vector<std::string>{"web"});
  EXPECT_THROW(manager->deleteContainer("web"), RuntimeError);
}

TEST_F(TestDoubleTest, TheCallLogOutlivesTheContainer) {
  runtime_.container("web").stopFailure = std::make_exception_ptr(RuntimeError(RuntimeErrorCode::internal, "stuck"));
  const auto container = makeContainer("web");
  container->create();
  EXPECT_THROW(container->stop(), RuntimeError);
  const auto manager = runtime_.createManager(nullptr, nullptr);
  manager->deleteContainer("web");
  EXPECT_THROW(manager->deleteContainer("web"), RuntimeError);
  EXPECT_THROW(manager->deleteContainer("never"), RuntimeError);

  EXPECT_FALSE(runtime_.containerRecord("web"));
  using Kind = ContainerCallKind;
  // The last field tells whether the call succeeded. Failed calls are logged too, even for an id
  // that never had a container, and the log keeps the order in which they were made.
  EXPECT_EQ(runtime_.calls(), (std::vector<ContainerCall>{{Kind::createContainer, "web", true},
                                                          {Kind::create, "web", true},
                                                          {Kind::stop, "web", false},
                                                          {Kind::deleteContainer, "web", true},
                                                          {Kind::deleteContainer, "web", false},
                                                          {Kind::deleteContainer, "never", false}}));
  EXPECT_EQ(runtime_.callCount("web", Kind::stop), 1);
  EXPECT_EQ(runtime_.successfulCallCount("web", Kind::stop), 0);
  EXPECT_EQ(runtime_.callCount("web", Kind::deleteContainer), 2);
  EXPECT_EQ(runtime_.successfulCallCount("web", Kind::deleteContainer), 1);
}

TEST_F(TestDoubleTest, RuntimeGatesHoldNetworkAndManagerCreation) {
  // Each case names its gate by a pointer to member, so one loop can run the same steps for
  // networks and managers.
  struct Case {
    const char* name;
    Gate FakeRuntime::*gate;
    std::function<void()> call;
    std::function<int()> made;
  };
  const std::vector<Case> cases = {
      {"network", &FakeRuntime::networkGate, [&] { runtime_.createNetwork(); }, [&] { return runtime_.networksCreated(); }},
      {"manager", &FakeRuntime::managerGate, [&] { runtime_.createManager(nullptr, nullptr); },
       [&] { return runtime_.managersCreated(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& gate = runtime_.*(c.gate);
    gate.close();
    // The outer task starts a second one and then makes the same call itself, so two threads reach
    // the gate together.
    auto calls = std::async(std::launch::async, [&] {
      auto second = std::async(std::launch::async, c.call);
      c.call();
      second.get();
    });
    gate.waitUntilParked(2);
    // Creations are counted only past the gate, so both callers are parked and the count is still
    // 0; opening it lets both through and gives 2.
    EXPECT_EQ(c.made(), 0);
    gate.open();
    calls.get();
    EXPECT_EQ(c.made(), 2);
  }
}

TEST_F(TestDoubleTest, StatisticsAndExecParkAtTheirGatesAndAreCounted) {
  runtime_.container("web").statistics = {ContainerStatistics{MemoryStatistics{1, 2}, CpuStatistics{3}}};
  const auto container = makeContainer("web");
  // This refers to the script the container is using, so changes made through it apply to the
  // following calls.
  auto& script = runtime_.container("web");

  script.statisticsGate.close();
  auto sample = std::async(std::launch::async, [&] { return container->statistics(); });
  script.statisticsGate.waitUntilParked();
  EXPECT_EQ(runtime_.callCount("web", ContainerCallKind::statistics), 0);
  script.statisticsGate.open();
  EXPECT_EQ(sample.get().cpu, CpuStatistics{3});
  script.statisticsFailure = std::make_exception_ptr(RuntimeError(RuntimeErrorCode::internal, "cgroup gone"));
  EXPECT_THROW(container->statistics(), RuntimeError);
  // The sample that passed the gate and the scripted failure both count as calls, but only the
  // first as successful.
  EXPECT_EQ(runtime_.callCount("web", ContainerCallKind::statistics), 2);
  EXPECT_EQ(runtime_.successfulCallCount("web", ContainerCallKind::statistics), 1);

  script.execGate.close();
  auto exec = std::async(std::launch::async, [&] { return container->exec("p1", {}); });
  script.execGate.waitUntilParked();
  EXPECT_FALSE(runtime_.processRecord("p1"));
  script.execGate.open();
  EXPECT_TRUE(exec.get());
  EXPECT_TRUE(runtime_.processRecord("p1"));
  script.execFailure = std::make_exception_ptr(RuntimeError(RuntimeErrorCode::invalidState, "not running"));
  EXPECT_THROW(container->exec("p2", {}), RuntimeError);
  // A failed exec leaves no process record, yet it is counted, so p1 and p2 make two calls.
  EXPECT_FALSE(runtime_.processRecord("p2"));
  EXPECT_EQ(runtime_.callCount("web", ContainerCallKind::exec), 2);

  // Processes whose ids the test cannot know are scripted at their exec.
  script.execFailure = nullptr;
  // The hook receives the script of the process being created, so p3 exits with 7 without having
  // been scripted by id.
  script.scriptExec = [](ProcessScript& next) { next.exitCode = 7; };
  const auto unnamed = container->exec("p3", {});
  unnamed->start();
  EXPECT_EQ(unnamed->wait(), ExitStatus{7});
  EXPECT_EQ(runtime_.processIds(), (std::vector<std::string>{"p1", "p3"}));
}

TEST(FakeImageStoreTest, RecordsCallsAndScriptedOutcomes) {
  FakeImageStore store;
  // The image is in the store but has no variant for the host, so get() succeeds and it is
  // descriptorFor() that throws.
  store.add(makeRecord("web:1", IndexPlatforms::otherOnly));
  store.failPull("down:1", std::make_exception_ptr(RegistryError("Couldn't connect to server: ECONNREFUSED")));
  EXPECT_THROW(store.get("web:1").descriptorFor(Platform::host()), RuntimeError);
  EXPECT_THROW(store.pull("down:1", std::nullopt, true, {}, 3), RegistryError);
  // An image that was never added can still be pulled unless a failure is scripted for it.
  EXPECT_EQ(store.pull("new:1", Platform::host(), false, {}, 3).descriptorFor(Platform::host()).platform,
            Platform::host());
  EXPECT_EQ(store.tag("new:1", "alias:1").reference(), "alias:1");
  // The failed pull is recorded as well, which puts "down:1" at index 0 and "new:1" at index 1.
  ASSERT_EQ(store.pullCalls().size(), 2u);
  EXPECT_TRUE(store.pullCalls()[0].insecure);
  EXPECT_EQ(store.pullCalls()[1].platform, Platform::host());
  EXPECT_EQ(store.pullCalls()[1].maxConcurrentDownloads, 3);
}

}  // namespace
}  // namespace mirn::runtime::testing
