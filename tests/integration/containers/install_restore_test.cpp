// A catalog template installed as a new instance through the progress stream,
// sampled, restored by the next engine starts (stopped, then auto-started)
// and removed, on the Linux runtime with the loopback registry as docker.io's
// mirror. Each engine start is a fresh runtime and instance manager over the
// same data root.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "containers/busybox_image.h"
#include "containers/container_support.h"
#include "containers/http_probe.h"
#include "containers/instance_manager_support.h"
#include "engine/container_service/container_service.h"
#include "engine/drain_stream.h"
#include "engine/instance_store.h"
#include "logic/registry_mirror.h"
#include "platform/raw_enum.h"
#include "platform/uuid.h"
#include "registry/test_registry.h"
#include "runtime/linux/linux_runtime.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Bounds for the steps: a pull, a boot with its health check, a stop. They
// only keep a fault from stalling the run; nothing here is timed.
constexpr seconds kInstallStepLimit{180};
// How long cancelled work may take to end before the binary gives up.
constexpr seconds kCancelGrace{30};

// Ends the test binary when work it waits for can be neither finished nor
// cancelled: a failure, never a run that waits for ever.
[[noreturn]] void giveUp(const std::string& what) {
  std::fprintf(stderr, "%s did not end after its cancellation; giving up\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// What a bounded step gives: its value (nothing for a void step), or
// nothing when it did not end in time.
template <class T>
using StepResult = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

// Finds `id` among the instances of a snapshot.
const AppInstance* findInstance(const std::vector<AppInstance>& instances, const std::string& id) {
  for (const AppInstance& instance : instances) {
    if (instance.id == id) return &instance;
  }
  return nullptr;
}

class InstallRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    RegistryMirror::set("docker.io", "http://" + busyboxImage().registryHost);
    root_ = makeTemporaryFolder("mirn-install");
  }
  void TearDown() override {
    // A scenario that failed part-way may have left its instance running.
    if (service_ && !instanceId_.empty()) {
      const auto listed = runFor(service_->listInstances(), "the listing at teardown");
      if (listed && findInstance(*listed, instanceId_)) {
        static_cast<void>(runFor(service_->removeInstance(instanceId_, true), "the removal at teardown"));
      }
    }
    stopEngine();
    joinWithin(events_, "the event loop");
    joinWithin(runtimePool_, "the runtime pool");
    RegistryMirror::remove("docker.io");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // As at an engine start: a fresh runtime and instance manager over the
  // data root, initialized.
  void startEngine() {
    stopEngine();
    runtime_ = std::make_shared<runtime::LinuxRuntime>(root_.string());
    service_ = ContainerService::create(
        root_, linuxDependencies(events_.get_executor(), runtimePool_, runtime_, root_ / "snapshot-base"));
    ASSERT_TRUE(runFor(service_->initialize(), "initialize()"));
  }
  void stopEngine() {
    service_.reset();
    // As the engine's clean end: nothing of this data root stays in /run.
    if (runtime_) runtime_->removeEmptyFolders();
    runtime_.reset();
  }

  // Runs `work` on the event loop for at most `limit`. Past it the work is
  // cancelled and the step fails with an empty result.
  template <class T>
  StepResult<T> runFor(asio::awaitable<T> work, const std::string& what, seconds limit = kInstallStepLimit) {
    using Value = typename StepResult<T>::value_type;
    // Futures need a default-constructible value; streams and instances
    // travel in an optional.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<Value>> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(inner);
        co_return Value{};
      } else {
        co_return co_await std::move(inner);
      }
    };
    const auto signal = std::make_shared<asio::cancellation_signal>();
    std::future<std::optional<Value>> done = asio::co_spawn(
        events_, wrapped(std::move(work)), asio::bind_cancellation_slot(signal->slot(), asio::use_future));
    if (done.wait_for(limit) == std::future_status::ready) return done.get();
    ADD_FAILURE() << what << " did not end within " << limit.count() << " s";
    // The signal is the event loop's to emit.
    asio::post(events_, [signal] { signal->emit(asio::cancellation_type::terminal); });
    if (done.wait_for(kCancelGrace) != std::future_status::ready) giveUp(what);
    try {
      static_cast<void>(done.get());
    } catch (...) {
      // The cancellation's own error.
    }
    return std::nullopt;
  }

  // Waits until the instance manager lists the instance with `state`; fails
  // after the step limit, saying the last state seen.
  bool waitForState(const std::string& id, InstanceState state, const std::string& what) {
    auto watch = [](std::shared_ptr<ContainerService> service, std::string id, InstanceState state,
                    std::shared_ptr<std::string> lastSeen) -> asio::awaitable<bool> {
      AsyncStream<AllInstancesSnapshot> snapshots = service->subscribeToAllInstanceStates();
      while (const std::optional<AllInstancesSnapshot> snapshot = co_await snapshots.next()) {
        const AppInstance* instance = findInstance(snapshot->instances, id);
        *lastSeen = instance ? std::string(rawValue(instance->state)) : "not listed";
        if (instance && instance->state == state) co_return true;
      }
      co_return false;
    };
    const auto lastSeen = std::make_shared<std::string>("nothing");
    const std::optional<bool> reached = runFor(watch(service_, id, state, lastSeen), what);
    EXPECT_TRUE(reached && *reached) << what << ": last seen " << *lastSeen;
    return reached && *reached;
  }

  // Joins `pool` unless it has work that never ends.
  static void joinWithin(asio::thread_pool& pool, const std::string& what) {
    std::packaged_task<void()> join([&pool] { pool.join(); });
    std::future<void> joined = join.get_future();
    std::thread(std::move(join)).detach();
    if (joined.wait_for(kCancelGrace) != std::future_status::ready) giveUp(what);
  }

  asio::thread_pool events_{1};
  asio::thread_pool runtimePool_{4};
  fs::path root_;
  std::shared_ptr<runtime::LinuxRuntime> runtime_;
  std::shared_ptr<ContainerService> service_;
  std::string instanceId_;
};

TEST_F(InstallRestoreTest, InstallsSamplesRestoresAutoStartsAndRemovesHello) {
  ASSERT_NO_FATAL_FAILURE(startEngine());
  const int port = freeLoopbackPort();
  const Uuid uuid = Uuid::random();
  instanceId_ = uuid.text();
  const std::string& id = instanceId_;

  // Install: every update in order, the last one with the running instance.
  AsyncStream<InstallProgressUpdate> progress =
      service_->installInstance("hello", "1.0", "Hello", uuid, {{"web/8080/tcp", port}}, {{"web", "GREETING", "hey"}},
                                {{"ADMIN_PASSWORD", "pw"}}, true);
  const auto updates = runFor(drainStream(progress), "the install");
  ASSERT_TRUE(updates);
  ASSERT_FALSE(updates->empty());
  struct Step {
    InstallPhase phase;
    double progress;
    std::string message;
    bool operator==(const Step&) const = default;
  };
  std::vector<Step> steps;
  for (const InstallProgressUpdate& update : *updates) {
    EXPECT_EQ(update.instanceId, id);
    steps.push_back({update.phase, update.progress, update.message});
  }
  const std::vector<Step> expected{{InstallPhase::pullingImage, 0.1, "docker.io/library/busybox:1.35"},
                                   {InstallPhase::creatingInstance, 0.75, "Creating instance..."},
                                   {InstallPhase::configuring, 0.8, "Applying configuration..."},
                                   {InstallPhase::starting, 0.9, "Starting instance..."},
                                   {InstallPhase::completed, 1.0, "Installation complete"}};
  ASSERT_EQ(steps, expected) << "last: " << updates->back().message;
  ASSERT_TRUE(updates->back().instance);
  EXPECT_EQ(updates->back().instance->state, InstanceState::running);
  {
    const auto listed = runFor(service_->listInstances(), "the listing after the install");
    ASSERT_TRUE(listed);
    const AppInstance* installed = findInstance(*listed, id);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->state, InstanceState::running);
    EXPECT_FALSE(installed->installProgress);
  }
  EXPECT_EQ(httpStatus("127.0.0.1", port), 200);
  // The environment value given to the install reached the container.
  const auto greeting =
      runFor(service_->execCommand(id, "web", {"sh", "-c", "printf %s \"$GREETING\""}), "the greeting's exec");
  ASSERT_TRUE(greeting);
  EXPECT_EQ(greeting->standardOutput, "hey");

  // Statistics: the container's real memory use, until the instance stops.
  AsyncStream<InstanceResourceMetrics> statistics = service_->subscribeToStatistics(id);
  const auto sample = runFor(statistics.next(), "the first statistics sample");
  ASSERT_TRUE(sample && *sample) << "the statistics stream ended without a sample";
  const auto web = (*sample)->containerMetrics.find("web");
  ASSERT_NE(web, (*sample)->containerMetrics.end());
  EXPECT_GT(web->second.memoryUsageBytes, 0u);
  EXPECT_GT(web->second.memoryLimitBytes, 0u);

  const auto stopped = runFor(service_->stopInstance(id), "the stop");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, InstanceState::stopped);
  // The stop ends the statistics stream by itself.
  ASSERT_TRUE(runFor(drainStream(statistics), "the statistics stream after the stop"));

  // The next engine start restores it stopped; auto-start is set there.
  ASSERT_NO_FATAL_FAILURE(startEngine());
  {
    const auto listed = runFor(service_->listInstances(), "the listing after the restore");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    const AppInstance& restored = listed->front();
    EXPECT_EQ(restored.id, id);
    EXPECT_EQ(restored.state, InstanceState::stopped);
    EXPECT_EQ(restored.templateVersion, "1.0");
    EXPECT_FALSE(restored.autoStart);
  }
  const auto autoStarting = runFor(service_->setAutoStart(id, true), "setAutoStart");
  ASSERT_TRUE(autoStarting);
  EXPECT_TRUE(autoStarting->autoStart);

  // The start after that brings it up again by itself.
  ASSERT_NO_FATAL_FAILURE(startEngine());
  ASSERT_TRUE(waitForState(id, InstanceState::running, "the auto-start"));
  EXPECT_EQ(httpStatus("127.0.0.1", port), 200);

  const fs::path folder = root_ / "apps" / ("hello-" + id);
  EXPECT_TRUE(fs::exists(folder / InstanceStore::kInstanceFileName));
  ASSERT_TRUE(runFor(service_->removeInstance(id, true), "the removal"));
  EXPECT_FALSE(fs::exists(folder));
  const auto listed = runFor(service_->listInstances(), "the listing after the removal");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  expectNoContainerLeft(*runtime_, id + "-web");
}

}  // namespace
}  // namespace mirn::testing
