// Statistics on the runtime double with manual clocks: the CPU percentage,
// samples matched to the template by container name, the per-subscriber
// stream and the monitor's refresh of every running instance.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "container_service_fixture.h"
#include "engine/container_service/statistics.h"
#include "instance_samples.h"
#include "log_capture.h"
#include "runtime/errors.h"

namespace mirn::testing {
namespace {

using runtime::ContainerStatistics;
using runtime::CpuStatistics;
using runtime::MemoryStatistics;
using runtime::testing::ContainerCallKind;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A limit of 0 stands for a runtime that reports none; the sample then shows the template's limit
// or the default.
ContainerStatistics reading(std::uint64_t cpuUsec, std::uint64_t memoryBytes, std::uint64_t limitBytes = 0) {
  return ContainerStatistics{MemoryStatistics{memoryBytes, limitBytes}, CpuStatistics{cpuUsec}};
}

// The percentage is the CPU time used divided by the time passed, both in microseconds, times 100.
// From 1,000 to 501,000 in one second is 500,000 / 1,000,000, so 50. There is no cap at 100:
// 4,000,000 in two seconds gives 200. Without a previous reading, with a counter that fell or with
// a clock that did not move forward the result is 0, never negative or a division by zero.
TEST(CpuUsagePercentTest, TheShareOfOneCpuSinceThePreviousReading) {
  const Date t0 = Date(std::chrono::seconds(1'750'000'000));
  struct Case {
    std::string name;
    std::optional<CpuReading> previous;
    CpuReading current;
    double percent;
  };
  const std::vector<Case> cases = {
      {"first reading", std::nullopt, {123'456, t0}, 0},
      {"half a CPU for a second", CpuReading{1'000, t0}, {501'000, t0 + 1s}, 50},
      {"two busy CPUs", CpuReading{0, t0}, {4'000'000, t0 + 2s}, 200},
      {"idle", CpuReading{7, t0}, {7, t0 + 1s}, 0},
      {"counter went down", CpuReading{900'000, t0}, {100, t0 + 1s}, 0},
      {"no time passed", CpuReading{0, t0}, {500, t0}, 0},
      {"the clock went back", CpuReading{0, t0}, {500, t0 - 1s}, 0},
      {"a quarter over 500 ms", CpuReading{0, t0}, {125'000, t0 + 500ms}, 25},
  };
  for (const Case& c : cases) {
    // Comparing doubles exactly is fine here because the quotients 0.5, 2 and 0.25 have exact
    // binary forms. New cases should keep to such values.
    EXPECT_EQ(cpuUsagePercent(c.previous, c.current), c.percent) << c.name;
  }
}

// Sets up one running instance whose template has the containers web and db, while three
// containers run. Tests script readings and failures on the fake runtime and move the manual
// clocks, so a pass happens only when a test lets time go by.
class StatisticsTest : public ContainerServiceFixture {
 protected:
  // Gives web a limit in the template and none in its readings, and db the reverse, so that both
  // sources of a limit are covered.
  void SetUp() override {
    writeTemplate("app",
                  "services:\n"
                  "  web:\n    image: busybox\n"
                  "    deploy:\n      resources:\n        limits:\n          memory: 1024M\n"
                  "  db:\n    image: busybox\n");
    start();
    AppInstance instance = sampleInstance(kInstance, InstanceState::running);
    instance.containerStates = {{"web", ContainerState::running}, {"db", ContainerState::running}};
    peer->seedInstance(instance);
    manager_ = fakeRuntime->createManager(nullptr, fakeRuntime->createNetwork());
    // In the order they came up, which is not the template's; `extra` has no
    // template container.
    handles_ = {makeContainer("i-1-web"), makeContainer("i-1-extra"), makeContainer("i-1-db")};
    peer->setRunningContainers(kInstance, handles_);
    // Two readings for two passes, 500,000 µs of CPU time apart: the share is 50 percent if one
    // second lies between them and 25 percent if two do. The single reading of db serves later
    // passes too and so gives 0 percent.
    fakeRuntime->container("i-1-web").statistics = {reading(1'000, 300 * kMiB), reading(501'000, 310 * kMiB)};
    fakeRuntime->container("i-1-db").statistics = {reading(0, 20 * kMiB, 64 * kMiB)};
    fakeRuntime->container("i-1-extra").statistics = {reading(0, 1)};
  }

  // Needs manager_, which SetUp creates first. The id given here is also the key under which the
  // fake runtime finds the container again.
  std::shared_ptr<runtime::ContainerHandle> makeContainer(const std::string& id) {
    return manager_->createContainer(id, runtime::testing::makeRecord("busybox:latest"),
                                     runtime::Mount::block("/rootfs.ext4", "ext4", "/"), true, {});
  }

  // Writes the stored instance directly instead of going through stopInstance, so no stop is
  // carried out. The metrics are cleared because a stopped instance keeps none. The id must be
  // listed, or at() throws.
  void markStopped(const std::string& id) {
    AppInstance stopped = peer->instances().at(id);
    stopped.state = InstanceState::stopped;
    stopped.resourceMetrics.reset();
    peer->setInstance(stopped);
  }

  // Counts the calls that reached one container, which lets a test prove that a container was not
  // asked at all or not asked again.
  int statisticsCalls(const std::string& containerId) const {
    return fakeRuntime->callCount(containerId, ContainerCallKind::statistics);
  }

  // The next global update, after the statistics work of the test has run.
  GlobalStateUpdate nextUpdate(AsyncStream<GlobalStateUpdate>& updates) {
    auto next = run(updates.next());
    EXPECT_TRUE(next);
    // An ended stream has already failed the check above; the empty update only gives the caller
    // something to return from.
    return next.value_or(GlobalStateUpdate{});
  }

  std::shared_ptr<runtime::ContainerManager> manager_;
  // Kept beyond SetUp so that a test can take the running containers away and put the same ones
  // back.
  std::vector<std::shared_ptr<runtime::ContainerHandle>> handles_;
};

// Follows two passes of one subscription: the first has no earlier CPU reading and shows 0
// percent, the second shows the share since the first.
TEST_F(StatisticsTest, ASampleNamesEachTemplateContainerWithItsLimitAndCpuShare) {
  auto samples = service->subscribeToStatistics(kInstance);
  const auto first = run(samples.next());
  ASSERT_TRUE(first);
  // The manual clock has not moved since the sample was taken, so its timestamp can be compared
  // exactly.
  const Date now = clocks->wallNow();
  EXPECT_EQ(first->timestamp, now);
  EXPECT_EQ(first->containerMetrics,
            (std::map<std::string, ResourceMetrics>{
                // The runtime reports no limit: the template's 1024 MiB.
                {"web", ResourceMetrics{0, 300 * kMiB, 1024 * kMiB, now}},
                // A limit reported stands.
                {"db", ResourceMetrics{0, 20 * kMiB, 64 * kMiB, now}},
            }));
  // A container that the template does not name is skipped before its statistics are asked for,
  // not filtered out afterwards.
  EXPECT_EQ(statisticsCalls("i-1-extra"), 0);

  // The sampling task must have begun its pause before the clock moves. If the clock moved first,
  // the pause would start from the later time and the second sample would not come.
  eventually([&] { return clocks->sleeping() == 1; });
  clocks->advance(1s);
  const auto second = run(samples.next());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->containerMetrics.at("web").cpuUsagePercent, 50);
  EXPECT_EQ(second->containerMetrics.at("web").memoryUsageBytes, 310 * kMiB);
  EXPECT_EQ(second->containerMetrics.at("db").cpuUsagePercent, 0);
  EXPECT_EQ(second->timestamp, now + 1s);
}

// Replaces the template that SetUp wrote. The service is already started, so this works only
// because the limit is taken from the catalog afterwards.
TEST_F(StatisticsTest, WithoutATemplateLimitTheDefaultIsShown) {
  writeTemplate("app", "services:\n  web:\n    image: busybox\n  db:\n    image: busybox\n");
  auto samples = service->subscribeToStatistics(kInstance);
  const auto first = run(samples.next());
  ASSERT_TRUE(first);
  // web has a limit neither in its reading nor in the template and falls back to 512 MiB; db keeps
  // the 64 MiB that its reading reports.
  EXPECT_EQ(first->containerMetrics.at("web").memoryLimitBytes, 512 * kMiB);
  EXPECT_EQ(first->containerMetrics.at("db").memoryLimitBytes, 64 * kMiB);
}

// One container that cannot be measured must not cost the others their metrics: the sample still
// comes, with one name fewer and a line in the log.
TEST_F(StatisticsTest, ContainersThatCannotBeMeasuredAreLeftOutAndLogged) {
  struct Case {
    std::string name;
    std::function<void(runtime::testing::FakeRuntime&)> script;
    // In alphabetical order, since the names are collected from a map.
    std::vector<std::string> measured;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {"a failing call",
       [](runtime::testing::FakeRuntime& r) {
         r.container("i-1-db").statisticsFailure = std::make_exception_ptr(
             runtime::RuntimeError(runtime::RuntimeErrorCode::internal, "cgroup is gone"));
       },
       {"web"},
       "Failed to get statistics for container db: cgroup is gone"},
      {"no memory section",
       [](runtime::testing::FakeRuntime& r) {
         // A reading counts only with both sections. A missing one leaves the container out
         // altogether instead of showing a zero for it.
         r.container("i-1-web").statistics = {ContainerStatistics{std::nullopt, CpuStatistics{5}}};
       },
       {"db"},
       "Statistics not available for container web"},
      {"no CPU section",
       [](runtime::testing::FakeRuntime& r) {
         r.container("i-1-web").statistics = {ContainerStatistics{MemoryStatistics{1, 2}, std::nullopt}};
       },
       {"db"},
       "Statistics not available for container web"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes back what the case before scripted. This must run ahead of the script, which would
    // otherwise be undone.
    fakeRuntime->container("i-1-db").statisticsFailure = nullptr;
    fakeRuntime->container("i-1-web").statistics = {reading(1, 2)};
    c.script(*fakeRuntime);
    // Set up before the subscription, because sampling may log as soon as the stream exists.
    const LogCapture log;
    auto samples = service->subscribeToStatistics(kInstance);
    const auto first = run(samples.next());
    ASSERT_TRUE(first);
    std::vector<std::string> measured;
    for (const auto& [name, metrics] : first->containerMetrics) measured.push_back(name);
    EXPECT_EQ(measured, c.measured);
    EXPECT_TRUE(log.waitFor(c.logLine));
  }
}

// Without a measurement a pass delivers nothing; the stream ends at once
// only for an instance that is unknown or not running, else once it stops.
TEST_F(StatisticsTest, InstancesWithoutMeasurementsGetNoSamples) {
  // Copied before any case changes it; every round puts this copy back, together with the handles,
  // before it arranges its own situation.
  const AppInstance running = peer->instances().at(kInstance);
  const auto failing = std::make_exception_ptr(runtime::RuntimeError(runtime::RuntimeErrorCode::internal, "down"));
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool endsAtOnce;
    // Only the unknown id differs, so the other cases leave this out.
    std::string instanceId = kInstance;
  };
  const std::vector<Case> cases = {
      {"unknown instance", [] {}, true, "nobody"},
      {"stopped instance", [&] { markStopped(kInstance); }, true},
      {"no running containers", [&] { peer->setRunningContainers(kInstance, {}); }, false},
      {"template left the catalog",
       [&] {
         // The instance still runs, so the stream stays open, but without a template there are no
         // container names to measure.
         AppInstance orphan = running;
         orphan.templateId = "gone";
         peer->setInstance(orphan);
       },
       false},
      {"no container answers",
       [&] {
         // The extra container needs no failure, as it is never asked.
         for (const char* id : {"i-1-web", "i-1-db"}) fakeRuntime->container(id).statisticsFailure = failing;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer->setInstance(running);
    peer->setRunningContainers(kInstance, handles_);
    c.arrange();
    auto samples = service->subscribeToStatistics(c.instanceId);
    // A pass without a measurement still goes on to the pause. The stop is noticed at the pass one
    // second later, and only then can the drain below finish.
    if (!c.endsAtOnce) {
      eventually([&] { return clocks->sleeping() == 1; });
      markStopped(kInstance);
      clocks->advance(1s);
    }
    EXPECT_TRUE(run(drainStream(samples)).empty());
    // No pause may be left over; the next case waits for exactly one sleeper and could take an old
    // one for its own.
    EXPECT_EQ(clocks->sleeping(), 0u);
  }
}

// The call count stays at 1 because the state is checked before the containers are asked, so the
// pass after the stop measures nothing.
TEST_F(StatisticsTest, TheStreamEndsAtTheFirstPassAfterTheInstanceStopped) {
  auto samples = service->subscribeToStatistics(kInstance);
  ASSERT_TRUE(run(samples.next()));
  eventually([&] { return clocks->sleeping() == 1; });
  run(service->stopInstance(kInstance));
  clocks->advance(1s);
  EXPECT_FALSE(run(samples.next()));
  EXPECT_EQ(statisticsCalls("i-1-web"), 1);
}

TEST_F(StatisticsTest, TheStreamEndsWithItsSubscriber) {
  // Held through a pointer so that the test can destroy the stream at a chosen moment, which is
  // how a subscriber leaves.
  auto samples = std::make_unique<AsyncStream<InstanceResourceMetrics>>(service->subscribeToStatistics(kInstance));
  ASSERT_TRUE(run(samples->next()));
  eventually([&] { return clocks->sleeping() == 1; });
  samples.reset();
  // The pause is cut short rather than followed by one more sample.
  eventually([&] { return clocks->sleeping() == 0; });
  // Ten seconds would cover several passes if the task were still alive, so unchanged counts show
  // that it has ended.
  clocks->advance(10s);
  EXPECT_EQ(statisticsCalls("i-1-web"), 1);
  EXPECT_EQ(statisticsCalls("i-1-db"), 1);
}

// Leaves while a statistics call is in flight. The gate holds the call for web, the stream is
// destroyed, and only then may the call return, so the cancellation meets a sample that is half
// done.
TEST_F(StatisticsTest, ASubscriberThatLeavesDuringASampleEndsItQuietly) {
  auto& webGate = fakeRuntime->container("i-1-web").statisticsGate;
  webGate.close();
  const LogCapture log;
  // Taken before the subscription as the baseline: the sampling task holds the service while it
  // runs, and the count falls back to this value when it is gone.
  const long holders = service.use_count();
  auto samples = std::make_unique<AsyncStream<InstanceResourceMetrics>>(service->subscribeToStatistics(kInstance));
  webGate.waitUntilParked();
  samples.reset();
  webGate.open();
  // The sampling task lets go of the service when it ends.
  eventually([&] { return service.use_count() == holders; });
  // The cancellation reaches the sample at its next wait at the latest.
  EXPECT_LE(statisticsCalls("i-1-db"), 1);
  EXPECT_EQ(clocks->sleeping(), 0u);
  // Being cancelled is not a failure of the container and must not be logged as one.
  EXPECT_EQ(log.contents().find("Failed to get statistics"), std::string::npos) << log.contents();
}

TEST_F(StatisticsTest, TheMonitorStoresMetricsAndAnnouncesThemEveryTwoSeconds) {
  // A stopped instance with an earlier offset, so it comes first in the list. The monitor does not
  // measure it, but the announcement lists it all the same.
  peer->seedInstance(sampleInstance("i-0", InstanceState::stopped, -5));
  // Subscribed before the monitor starts, as its first pass runs at once and would otherwise be
  // missed.
  auto updates = peer->globalStateStream()->subscribe();
  peer->startStatisticsMonitor();

  const GlobalStateUpdate first = nextUpdate(updates);
  EXPECT_EQ(first.eventType, "metrics_updated");
  // A refresh covers all running instances together, so it names no single changed one.
  EXPECT_EQ(first.changedInstanceId, std::nullopt);
  EXPECT_TRUE(first.instanceOrder.empty());
  EXPECT_EQ(first.orderVersion, 0u);
  ASSERT_EQ(first.instances.size(), 2u);
  EXPECT_EQ(first.instances[0].id, "i-0");
  EXPECT_FALSE(first.instances[0].resourceMetrics);
  ASSERT_TRUE(first.instances[1].resourceMetrics);
  EXPECT_EQ(first.instances[1].resourceMetrics->containerMetrics.at("web").cpuUsagePercent, 0);
  // What was announced is also what is stored; a later reader gets the same metrics.
  EXPECT_EQ(peer->instances().at(kInstance).resourceMetrics, first.instances[1].resourceMetrics);

  eventually([&] { return clocks->sleeping() == 1; });
  // One second is half the interval: the monitor must still be in the same pause and must not have
  // measured again.
  clocks->advance(1s);
  EXPECT_EQ(clocks->sleeping(), 1u);
  EXPECT_EQ(statisticsCalls("i-1-web"), 1);
  clocks->advance(1s);
  const GlobalStateUpdate second = nextUpdate(updates);
  EXPECT_EQ(second.eventType, "metrics_updated");
  // 500,000 µs over 2 s.
  EXPECT_EQ(second.instances[1].resourceMetrics->containerMetrics.at("web").cpuUsagePercent, 25);
}

// An absence is shown with a sentinel: the test broadcasts its own event last, and if that is the
// first to arrive, the monitor sent nothing before it.
TEST_F(StatisticsTest, TheMonitorSendsNothingWithoutMetrics) {
  markStopped(kInstance);
  auto updates = peer->globalStateStream()->subscribe();
  peer->startStatisticsMonitor();
  // The monitor pauses after its pass, so by now anything the pass had to send has been sent.
  eventually([&] { return clocks->sleeping() == 1; });
  run(service->broadcastStateUpdate(kInstance, "sentinel", std::nullopt));
  EXPECT_EQ(nextUpdate(updates).eventType, "sentinel");
  EXPECT_EQ(statisticsCalls("i-1-web"), 0);
}

// The sample starts while the instance runs and ends after the stop. Its result is then out of
// date and must be neither stored nor announced, or a stopped instance would show metrics.
TEST_F(StatisticsTest, AnInstanceThatStopsDuringASampleShowsNoMetrics) {
  auto& webGate = fakeRuntime->container("i-1-web").statisticsGate;
  webGate.close();
  auto updates = peer->globalStateStream()->subscribe();
  peer->startStatisticsMonitor();
  webGate.waitUntilParked();
  // The stop completes although the call for web is still held, so stopping does not wait for a
  // running sample.
  EXPECT_EQ(run(service->stopInstance(kInstance)).state, InstanceState::stopped);
  webGate.open();
  eventually([&] { return clocks->sleeping() == 1; });

  EXPECT_FALSE(peer->instances().at(kInstance).resourceMetrics);
  // The stop's own updates, and no "metrics_updated" after them.
  std::vector<std::string> events;
  run(service->broadcastStateUpdate(kInstance, "sentinel", std::nullopt));
  while (events.empty() || events.back() != "sentinel") events.push_back(nextUpdate(updates).eventType);
  EXPECT_EQ(events, (std::vector<std::string>{"instance_stopping", "instance_stopped", "sentinel"}));
}

// Both references have to go before the service can. The clock is not moved, so the pause is ended
// by the service going away and not by time; the monitor must not keep the service alive while it
// sleeps.
TEST_F(StatisticsTest, TheMonitorEndsWithTheService) {
  peer->startStatisticsMonitor();
  eventually([&] { return clocks->sleeping() == 1; });
  peer.reset();
  service.reset();
  eventually([&] { return clocks->sleeping() == 0; });
}

}  // namespace
}  // namespace mirn::testing
