// Two or three operations on one instance that overlap, on the runtime
// double: the first is held at a gate, the others come while it waits, and
// each row states where everything ends: the instance and its state, the
// events in order, its file, the order file, its folder, the containers the
// double holds and runs, the forwarders and the configuration changes.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "engine/services/engine_service.h"
#include "folder_open_hook.h"
#include "instance_lifecycle_fixture.h"
#include "platform/operation_aborted.h"
#include "platform/raw_enum.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

// An install needs an id of UUID form; every row uses it.
constexpr const char* kId = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
const std::string kA = std::string(kId) + "-a";
const std::string kWeb = std::string(kId) + "-web";

// a, and web after it with a health check and host port 8080.
std::string appCompose() {
  const std::string image = std::string("    image: ") + kImage + "\n";
  return "services:\n  a:\n" + image + "  web:\n" + image +
         "    depends_on: [a]\n    ports: [\"8080:80\"]\n"
         "    x-mirn:\n      healthChecks:\n        - {type: command, description: ready, command: [\"true\"],"
         " intervalSeconds: 1, timeoutSeconds: 5, retries: 0, startPeriodSeconds: 0}\n";
}

class LifecycleOverlapTest;

// Where a row ends.
struct End {
  // Absent: the instance is not listed.
  std::optional<InstanceState> state;
  // The instance's own events in order; "instance_stopping" with its
  // message.
  std::vector<std::string> events;
  bool instanceFile = false;
  bool folder = false;
  std::vector<std::string> order;
  std::vector<std::string> registered;
  std::vector<std::string> running;
  std::size_t forwarders = 0;
  std::size_t configurationChanges = 0;
  // The reason a failed install left on the listed instance; absent: it
  // shows no install progress.
  std::optional<std::string> installFailure;
};

// What the row starts from.
enum class Setup { nothing, created, running };

struct Row {
  std::string name;
  Setup setup;
  // Runs the overlap and returns how each operation ended, in the order
  // they were issued.
  std::vector<std::string> (*act)(LifecycleOverlapTest&);
  std::vector<std::string> outcomes;
  End end;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

class LifecycleOverlapTest : public InstanceLifecycleFixture, public ::testing::WithParamInterface<Row> {
 public:
  // For the rows' steps.
  using InstanceLifecycleFixture::fakeRuntime;
  using InstanceLifecycleFixture::peer;
  using InstanceLifecycleFixture::run;
  using InstanceLifecycleFixture::service;
  using InstanceLifecycleFixture::spawn;
  using InstanceLifecycleFixture::dataPath;
  using InstanceLifecycleFixture::forwarding;
  using InstanceLifecycleFixture::images;
  using InstanceLifecycleFixture::unpacker;
  using InstanceLifecycleFixture::orderWrites;
  using InstanceLifecycleFixture::writes;
  using InstanceLifecycleFixture::calls;

  // Built through the engine service, whose Shutdown the rows use too.
  void SetUp() override {
    EngineServiceDependencies deps;
    deps.containerService = dependencies();
    deps.containerService.snapshotBaseFolder = root.path() / "snapshot-base";
    deps.exitProcess = [](int) {};
    engine = run(EngineService::create(OwnFolder::resolve(dataRoot()), std::move(deps)));
    service = engine->containerService();
    peer = std::make_unique<ContainerServiceTestPeer>(service);
    run(peer->openSnapshotStore());
    writeFiles(catalog.path(), {{"app/manifest.yaml", kManifest}, {"app/mirn-compose/v1.0.yaml", appCompose()}});
    images->add(runtime::testing::makeRecord(kImage));
  }
  void TearDown() override {
    engine.reset();
    InstanceLifecycleFixture::TearDown();
  }

  void create() { run(service->createInstance("app", "", kId, "web app", dataPath(kId).string(), {}, {})); }

  // Every operation's end as a short text: the state it returned, or its
  // failure.
  template <class T>
  static std::string outcome(std::future<T>& operation) {
    try {
      if constexpr (std::is_void_v<T>) {
        operation.get();
        return "done";
      } else if constexpr (std::is_same_v<T, AppInstance>) {
        return std::string(RawEnum<InstanceState>::cases[static_cast<std::size_t>(operation.get().state)].second);
      } else if constexpr (std::is_same_v<T, InstanceOrderResult>) {
        return "order of " + std::to_string(operation.get().order.size());
      } else {
        operation.get();
        return "done";
      }
    } catch (const ContainerError& error) {
      if (error.kind() == ContainerError::Kind::startFailed && error.underlying() == "Startup was cancelled") {
        return "cancelled";
      }
      if (error.kind() == ContainerError::Kind::instanceNotFound) return "not found";
      return error.what();
    } catch (...) {
      if (isOperationAborted(std::current_exception())) return "aborted";
      throw;
    }
  }

  // Holds a catalog read: the first open of the manifest once `begin` has
  // set going a read is held (a fanotify permission event: the engine reads
  // only regular files, so a FIFO would not hold it) until the returned
  // function lets it go; later reads go on. A read that `ended` says will
  // never come fails the row instead.
  std::function<void()> parkManifestRead(const std::function<void()>& begin, const std::function<bool()>& ended) {
    const fs::path manifest = catalog.path() / "app" / "manifest.yaml";
    // A file of its own: a read held by an earlier hold opened the one before,
    // so this hold never takes that read for its own.
    writeFiles(catalog.path(), {{"app/manifest.next", kManifest}});
    fs::rename(catalog.path() / "app" / "manifest.next", manifest);
    const auto hold = std::make_shared<FolderOpenHook>(manifest, [] {}, FolderOpenHook::Opener::held);
    if (!hold->active()) ADD_FAILURE() << "holding a catalog read needs fanotify (CAP_SYS_ADMIN)";
    begin();
    while (hold->active() && !hold->waitForOpen(std::chrono::milliseconds(10))) {
      if (ended()) {
        ADD_FAILURE() << "the catalog read did not come";
        break;
      }
    }
    return [hold] { hold->release(); };
  }
  // Holds the start's catalog read.
  std::function<void()> parkTemplateRead(std::future<AppInstance>& start) {
    return parkManifestRead([&] { start = spawn(service->startInstance(kId)); },
                            [&] { return start.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  }
  // Holds the start at `gate` of web: its start, or its check command.
  std::function<void()> parkStartAt(runtime::testing::Gate& gate, std::future<AppInstance>& start) {
    gate.close();
    start = spawn(service->startInstance(kId));
    gate.waitUntilParked();
    return [&gate] { gate.open(); };
  }

  // A stop, removal or start that waits for its turn: it has come when the
  // number of waiters is `waiters`.
  std::future<AppInstance> stopWaiting(std::size_t waiters) {
    auto stop = spawn(service->stopInstance(kId));
    eventually([&] { return peer->lifecycleWaiters(kId) == waiters; });
    return stop;
  }
  std::future<void> removeWaiting(std::size_t waiters) {
    auto removal = spawn(service->removeInstance(kId, true));
    eventually([&] { return peer->lifecycleWaiters(kId) == waiters; });
    return removal;
  }
  std::future<AppInstance> startWaiting(std::size_t waiters) {
    auto start = spawn(service->startInstance(kId));
    eventually([&] { return peer->lifecycleWaiters(kId) == waiters; });
    return start;
  }
  // A removal that is under way without waiting for a turn.
  std::future<void> removeUnderWay() {
    auto removal = spawn(service->removeInstance(kId, true));
    eventually([&] {
      const auto listed = peer->instances();
      const auto found = listed.find(kId);
      return found != listed.end() && found->second.state == InstanceState::removing;
    });
    return removal;
  }

  // Until `waiters` wait for the lifecycle turn, or `operation` has ended
  // without waiting.
  template <class T>
  void untilWaiting(std::size_t waiters, std::future<T>& operation) {
    eventually([&] {
      return peer->lifecycleWaiters(kId) == waiters ||
             operation.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  }
  // The outcome of `operation` if it ends without `release`, which holds
  // what it would wait for; otherwise the release comes once it waits for
  // its turn (the `waiters`th), and its outcome says that it came only
  // after the release.
  template <class T>
  std::string outcomeWithoutRelease(std::future<T>& operation, const std::function<void()>& release,
                                    std::size_t waiters = 1) {
    untilWaiting(waiters, operation);
    if (operation.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return outcome(operation);
    release();
    return "only after the release: " + outcome(operation);
  }
  // The containers started so far, in the order they started, and the port
  // conflicts the listing shows.
  std::string boots() {
    std::string text = "started";
    for (const std::string& id : calls(runtime::testing::ContainerCallKind::start)) {
      text += " " + id.substr(std::string(kId).size() + 1);
    }
    return text + ", " + std::to_string(peer->instances().at(kId).portConflicts.size()) + " port conflicts";
  }
  // The template's containers with an image the store lacks, so that an
  // install pulls it.
  void useImageToPull() {
    std::string compose = appCompose();
    const std::string image = kImage;
    for (std::size_t at = compose.find(image); at != std::string::npos; at = compose.find(image, at)) {
      compose.replace(at, image.size(), kImageToPull);
    }
    writeFiles(catalog.path(), {{"app/mirn-compose/v1.0.yaml", compose}});
  }
  // web's check fails at every attempt, with long pauses between them: its
  // budget is minutes.
  void useFailingCheck() {
    std::string compose = appCompose();
    const std::string quick = "intervalSeconds: 1, timeoutSeconds: 5, retries: 0";
    compose.replace(compose.find(quick), quick.size(), "intervalSeconds: 120, timeoutSeconds: 5, retries: 2");
    writeFiles(catalog.path(), {{"app/mirn-compose/v1.0.yaml", compose}});
    fakeRuntime->container(kWeb).scriptExec = [](runtime::testing::ProcessScript& script) { script.exitCode = 1; };
  }
  // How `operation` ended, when it ends with nothing let through: within a
  // bound far below the waits it must not make (a check's budget, an
  // unpack held for good).
  template <class T>
  static std::string endedUnaided(std::future<T>& operation) {
    if (operation.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after 60 s";
      return "still waiting";
    }
    return outcome(operation);
  }
  // The install's final phase, and its message when it failed.
  std::string installEndWithReason(AsyncStream<InstallProgressUpdate>& stream) {
    auto last = [&stream]() -> asio::awaitable<std::string> {
      std::optional<InstallProgressUpdate> final;
      while (auto update = co_await stream.next()) final = std::move(update);
      std::string text = "install " + std::string(RawEnum<InstallPhase>::cases[static_cast<std::size_t>(final->phase)].second);
      if (final->phase == InstallPhase::failed) text += ": " + final->message;
      co_return text;
    };
    return run(last());
  }
  // The name and auto-start flag the listing shows.
  std::string listedAs() {
    const AppInstance listed = peer->instances().at(kId);
    return "listed as " + listed.name + (listed.autoStart ? ", auto-start" : ", no auto-start");
  }

  // The install of the template, started at once or not; its final phase.
  AsyncStream<InstallProgressUpdate> install(bool start, std::vector<InstallEnvironmentOverride> environment = {}) {
    return service->installInstance("app", "", "web app", *Uuid::parse(kId), {}, std::move(environment), {}, start);
  }
  AsyncStream<InstallProgressUpdate> installAndStart() { return install(true); }
  std::string installEnd(AsyncStream<InstallProgressUpdate>& stream) {
    auto last = [&stream]() -> asio::awaitable<std::string> {
      std::optional<InstallProgressUpdate> final;
      while (auto update = co_await stream.next()) final = std::move(update);
      co_return "install " + std::string(RawEnum<InstallPhase>::cases[static_cast<std::size_t>(final->phase)].second);
    };
    return run(last());
  }

  // A port change whose caller can leave through `signal`.
  std::future<PortConfigurationResult> leavablePortChange(asio::cancellation_signal& signal) {
    std::vector<ResolvedPort> ports = run(service->getPortConfiguration(kId));
    ports.front().hostPort = 9090;
    ports.front().isOverridden = true;
    return asio::co_spawn(runner.context(), service->setPortConfiguration(kId, std::move(ports)),
                          asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  }

  static constexpr const char* kManifest = "id: app\nname: App\ndescription: d\nicon: icon.png\n";
  static constexpr const char* kImageToPull = "registry.example.com/pulled:1";
  std::shared_ptr<EngineService> engine;
};

// The start held at its catalog read, at web's start, or at web's check.
enum class StartPark { templateRead, boot, healthCheck };

std::function<void()> parkStart(LifecycleOverlapTest& test, StartPark where, std::future<AppInstance>& start) {
  switch (where) {
    case StartPark::templateRead:
      return test.parkTemplateRead(start);
    case StartPark::boot:
      return test.parkStartAt(test.fakeRuntime->container(kWeb).startGate, start);
    case StartPark::healthCheck:
      break;
  }
  return test.parkStartAt(test.fakeRuntime->container(kWeb).execGate, start);
}

template <StartPark where>
std::vector<std::string> startThenStop(LifecycleOverlapTest& test) {
  std::future<AppInstance> start;
  const auto release = parkStart(test, where, start);
  auto stop = test.stopWaiting(1);
  release();
  return {test.outcome(start), test.outcome(stop)};
}

template <StartPark where>
std::vector<std::string> startThenRemoval(LifecycleOverlapTest& test) {
  std::future<AppInstance> start;
  const auto release = parkStart(test, where, start);
  auto removal = test.removeWaiting(1);
  release();
  return {test.outcome(start), test.outcome(removal)};
}

template <StartPark where>
std::vector<std::string> startThenStopThenRemoval(LifecycleOverlapTest& test) {
  std::future<AppInstance> start;
  const auto release = parkStart(test, where, start);
  auto stop = test.stopWaiting(1);
  auto removal = test.removeWaiting(2);
  release();
  return {test.outcome(start), test.outcome(stop), test.outcome(removal)};
}

// The install's start held at web's start.
template <class Then>
std::vector<std::string> installStartThen(LifecycleOverlapTest& test, Then then) {
  runtime::testing::Gate& gate = test.fakeRuntime->container(kWeb).startGate;
  gate.close();
  auto stream = test.installAndStart();
  gate.waitUntilParked();
  then(test);
  gate.open();
  return {test.installEnd(stream)};
}

std::vector<std::string> installStartThenStop(LifecycleOverlapTest& test) {
  std::future<AppInstance> stop;
  auto ended = installStartThen(test, [&stop](LifecycleOverlapTest& t) { stop = t.stopWaiting(1); });
  ended.push_back(test.outcome(stop));
  return ended;
}

std::vector<std::string> installStartThenRemoval(LifecycleOverlapTest& test) {
  std::future<void> removal;
  auto ended = installStartThen(test, [&removal](LifecycleOverlapTest& t) { removal = t.removeWaiting(1); });
  ended.push_back(test.outcome(removal));
  return ended;
}

std::vector<std::string> installStartThenShutdown(LifecycleOverlapTest& test) {
  std::future<void> shutdown;
  auto ended = installStartThen(test, [&shutdown](LifecycleOverlapTest& t) {
    shutdown = t.spawn(t.engine->shutdown(true));
    eventually([&] { return t.peer->lifecycleWaiters(kId) == 1; });
  });
  ended.push_back(test.outcome(shutdown));
  return ended;
}

// An install without a start held at its creation's catalog read, its
// second (the first, before its pulls, goes on), while a removal comes.
std::vector<std::string> installCreationThenRemoval(LifecycleOverlapTest& test) {
  std::optional<AsyncStream<InstallProgressUpdate>> stream;
  const auto never = [] { return false; };
  const auto releaseFirst = test.parkManifestRead([&] { stream.emplace(test.install(false)); }, never);
  const auto releaseCreation = test.parkManifestRead(releaseFirst, never);
  auto removal = test.removeWaiting(1);
  releaseCreation();
  return {test.installEnd(*stream), test.outcome(removal)};
}

// The install's start held at web's start while a removal comes; once the
// install has ended, the removal is held at its catalog read and a rename
// comes, which finds the instance still being removed.
std::vector<std::string> installStartThenRemovalThenRename(LifecycleOverlapTest& test) {
  runtime::testing::Gate& gate = test.fakeRuntime->container(kWeb).startGate;
  gate.close();
  auto stream = test.installAndStart();
  gate.waitUntilParked();
  auto removal = test.removeWaiting(1);
  const auto releaseRemoval = test.parkManifestRead([&gate] { gate.open(); }, [] { return false; });
  std::vector<std::string> outcomes{test.installEnd(stream)};
  auto rename = test.spawn(test.service->renameInstance(kId, "other"));
  outcomes.push_back(test.outcome(rename));
  releaseRemoval();
  outcomes.push_back(test.outcome(removal));
  return outcomes;
}

// A stop of the running instance held at a's stop, the last it makes.
template <class Then>
std::vector<std::string> stopAtLastContainerThen(LifecycleOverlapTest& test, Then then) {
  runtime::testing::Gate& gate = test.fakeRuntime->container(kA).stopGate;
  gate.close();
  auto stop = test.spawn(test.service->stopInstance(kId));
  gate.waitUntilParked();
  std::vector<std::string> outcomes = then(test, gate);
  outcomes.insert(outcomes.begin(), test.outcome(stop));
  return outcomes;
}

std::vector<std::string> stopThenStart(LifecycleOverlapTest& test) {
  return stopAtLastContainerThen(test, [](LifecycleOverlapTest& t, runtime::testing::Gate& gate) {
    auto start = t.startWaiting(1);
    gate.open();
    return std::vector<std::string>{t.outcome(start)};
  });
}

std::vector<std::string> stopThenRemoval(LifecycleOverlapTest& test) {
  return stopAtLastContainerThen(test, [](LifecycleOverlapTest& t, runtime::testing::Gate& gate) {
    auto removal = t.removeWaiting(1);
    gate.open();
    return std::vector<std::string>{t.outcome(removal)};
  });
}

// A port change held at its save while a removal comes.
std::vector<std::string> settingsSaveThenRemoval(LifecycleOverlapTest& test) {
  std::vector<ResolvedPort> ports = test.run(test.service->getPortConfiguration(kId));
  ports.front().hostPort = 9090;
  ports.front().isOverridden = true;
  test.writes.gate.close();
  auto change = test.spawn(test.service->setPortConfiguration(kId, ports));
  test.writes.gate.waitUntilParked();
  auto removal = test.removeUnderWay();
  test.writes.gate.open();
  return {test.outcome(change), test.outcome(removal)};
}

// Metadata edits while a removal of the running instance is held at web's
// stop, its first.
std::vector<std::string> metadataEditsDuringRemoval(LifecycleOverlapTest& test) {
  runtime::testing::Gate& gate = test.fakeRuntime->container(kWeb).stopGate;
  gate.close();
  auto removal = test.spawn(test.service->removeInstance(kId, true));
  gate.waitUntilParked();
  auto rename = test.spawn(test.service->renameInstance(kId, "other"));
  auto dismiss = test.spawn(test.service->dismissNotice(kId, "n"));
  auto restore = test.spawn(test.service->restoreAllNotices(kId));
  auto order = test.spawn(test.service->setInstanceOrder({kId}));
  std::vector<std::string> outcomes{test.outcome(rename), test.outcome(dismiss), test.outcome(restore),
                                    test.outcome(order)};
  gate.open();
  outcomes.push_back(test.outcome(removal));
  return outcomes;
}

// A port change waits for the edit turn and its caller leaves, before or
// after the turn was handed to it; the next edit still runs.
template <bool handedOver>
std::vector<std::string> settingsCallerLeavesWhileWaiting(LifecycleOverlapTest& test) {
  std::optional<KeyedTurnQueues::Turn> held = test.peer->takeEditTurn(kId);
  asio::cancellation_signal leave;
  auto change = test.leavablePortChange(leave);
  eventually([&] { return test.peer->editWaiters(kId) == 1; });
  // In one visit to the strand: the turn goes on (or not) and the caller
  // leaves before the change resumes.
  test.peer->visit([&](ContainerService&) {
    if (handedOver) held.reset();
    leave.emit(asio::cancellation_type::terminal);
  });
  const std::string left = test.outcome(change);
  test.peer->visit([&](ContainerService&) { held.reset(); });
  auto rename = test.spawn(test.service->renameInstance(kId, "renamed"));
  return {left, test.outcome(rename)};
}

// An install of the id of the running instance is refused; nothing of the
// instance changes.
std::vector<std::string> installOverRunningInstance(LifecycleOverlapTest& test) {
  auto stream = test.install(true);
  return {test.installEndWithReason(stream)};
}

// An install of the id of a create that is held at its instance file save.
std::vector<std::string> installDuringCreate(LifecycleOverlapTest& test) {
  test.writes.gate.close();
  auto create = test.spawn(test.service->createInstance("app", "", kId, "web app", test.dataPath(kId).string(), {}, {}));
  test.writes.gate.waitUntilParked();
  auto stream = test.install(true);
  std::vector<std::string> outcomes{test.installEndWithReason(stream)};
  test.writes.gate.open();
  outcomes.push_back(test.outcome(create));
  return outcomes;
}

// A start held at the forwarder of its host port while a rename and an
// auto-start change come.
std::vector<std::string> startAtForwardersThenEdits(LifecycleOverlapTest& test) {
  runtime::testing::Gate& gate = test.forwarding->port(8080).gate;
  gate.close();
  auto start = test.spawn(test.service->startInstance(kId));
  gate.waitUntilParked();
  auto rename = test.spawn(test.service->renameInstance(kId, "other"));
  const std::string renamed = test.outcome(rename);
  auto autoStart = test.spawn(test.service->setAutoStart(kId, true));
  const std::string autoStartSet = test.outcome(autoStart);
  gate.open();
  return {test.outcome(start), renamed, autoStartSet, test.listedAs()};
}

std::vector<std::string> startAtForwardersThenStop(LifecycleOverlapTest& test) {
  runtime::testing::Gate& gate = test.forwarding->port(8080).gate;
  gate.close();
  auto start = test.spawn(test.service->startInstance(kId));
  gate.waitUntilParked();
  auto stop = test.spawn(test.service->stopInstance(kId));
  test.untilWaiting(1, stop);
  gate.open();
  return {test.outcome(start), test.outcome(stop)};
}

// A client's start while an install without a start is held at its pull or
// at its creation's save: it runs once the install has ended.
template <bool atPull>
std::vector<std::string> installThenStart(LifecycleOverlapTest& test) {
  runtime::testing::Gate& gate = atPull ? test.images->pullGate : test.writes.gate;
  if (atPull) test.useImageToPull();
  gate.close();
  auto stream = test.install(false);
  gate.waitUntilParked();
  auto start = test.spawn(test.service->startInstance(kId));
  test.untilWaiting(1, start);
  gate.open();
  return {test.installEnd(stream), test.outcome(start)};
}

// An install that would start held at its pull while `then` comes, which
// waits for the install's turn.
template <class Then>
std::vector<std::string> installPullThen(LifecycleOverlapTest& test, Then then) {
  test.useImageToPull();
  test.images->pullGate.close();
  auto stream = test.installAndStart();
  test.images->pullGate.waitUntilParked();
  auto other = then(test);
  test.untilWaiting(1, other);
  test.images->pullGate.open();
  return {test.installEnd(stream), test.outcome(other)};
}

// An install that would start held at its pull, then a stop, which returns
// while the pull is still held; `beforeRelease` comes after the stop.
std::vector<std::string> installPullThenStop(LifecycleOverlapTest& test,
                                             const std::function<void(LifecycleOverlapTest&)>& beforeRelease) {
  test.useImageToPull();
  runtime::testing::Gate& gate = test.images->pullGate;
  gate.close();
  auto stream = test.installAndStart();
  gate.waitUntilParked();
  auto stop = test.spawn(test.service->stopInstance(kId));
  std::vector<std::string> outcomes{test.outcomeWithoutRelease(stop, [&gate] { gate.open(); })};
  beforeRelease(test);
  gate.open();
  outcomes.push_back(test.installEndWithReason(stream));
  return outcomes;
}

std::vector<std::string> installPullThenStop(LifecycleOverlapTest& test) {
  return installPullThenStop(test, [](LifecycleOverlapTest&) {});
}

std::vector<std::string> installPullThenStopThenPullFails(LifecycleOverlapTest& test) {
  return installPullThenStop(test, [](LifecycleOverlapTest& t) {
    t.images->failPull(LifecycleOverlapTest::kImageToPull,
                       std::make_exception_ptr(std::runtime_error("the registry went away")));
  });
}

std::vector<std::string> installPullThenShutdown(LifecycleOverlapTest& test) {
  return installPullThen(test, [](LifecycleOverlapTest& t) { return t.spawn(t.engine->shutdown(true)); });
}

// The pull fails as a transfer that the shutdown ended does.
std::vector<std::string> installPullThenShutdownThenPullFails(LifecycleOverlapTest& test) {
  return installPullThen(test, [](LifecycleOverlapTest& t) {
    t.images->failPull(LifecycleOverlapTest::kImageToPull, std::make_exception_ptr(std::runtime_error("stopped")));
    return t.spawn(t.engine->shutdown(true));
  });
}

// An install that would start, with an environment value, held at its
// environment step (after its creation) by the document's edit turn.
template <class Then>
std::vector<std::string> installAtEnvironmentStepThen(LifecycleOverlapTest& test, Then then) {
  std::optional<KeyedTurnQueues::Turn> held = test.peer->takeEditTurn(kId);
  auto stream = test.install(true, {{"web", "MODE", "fast"}});
  eventually([&] { return test.peer->editWaiters(kId) == 1; });
  std::vector<std::string> outcomes = then(test, [&] { test.peer->visit([&](ContainerService&) { held.reset(); }); },
                                           stream);
  return outcomes;
}

std::vector<std::string> installEnvironmentThenStop(LifecycleOverlapTest& test) {
  return installAtEnvironmentStepThen(test, [](LifecycleOverlapTest& t, auto release, auto& stream) {
    auto stop = t.spawn(t.service->stopInstance(kId));
    const std::string stopped = t.outcomeWithoutRelease(stop, release);
    release();
    return std::vector<std::string>{t.installEnd(stream), stopped};
  });
}

// A removal that keeps the data comes at the environment step and fails at
// its order save; the instance file stays for a repeat, which ends it.
std::vector<std::string> installEnvironmentThenFailingRemoval(LifecycleOverlapTest& test) {
  return installAtEnvironmentStepThen(test, [](LifecycleOverlapTest& t, auto release, auto& stream) {
    auto removal = t.spawn(t.service->removeInstance(kId, false));
    t.untilWaiting(1, removal);
    t.orderWrites.failing = true;
    release();
    std::vector<std::string> outcomes{t.installEnd(stream)};
    try {
      removal.get();
      outcomes.push_back("done");
    } catch (const std::exception& error) {
      outcomes.push_back("failed");
    }
    outcomes.push_back(fs::exists(t.dataPath(kId) / InstanceStore::kInstanceFileName) ? "instance file kept"
                                                                                       : "instance file gone");
    t.orderWrites.failing = false;
    auto repeat = t.spawn(t.service->removeInstance(kId, true));
    outcomes.push_back(t.outcome(repeat));
    return outcomes;
  });
}

// Shutdown with its containers stopped while a start holds its turn at its
// catalog read; a start after it is refused.
std::vector<std::string> startAtTemplateReadThenShutdown(LifecycleOverlapTest& test) {
  std::future<AppInstance> start;
  const auto release = test.parkTemplateRead(start);
  auto shutdown = test.spawn(test.engine->shutdown(true));
  test.untilWaiting(1, shutdown);
  release();
  std::vector<std::string> outcomes{test.outcome(start), test.outcome(shutdown)};
  auto late = test.spawn(test.service->startInstance(kId));
  outcomes.push_back(test.outcome(late));
  return outcomes;
}

// A user's stop of the running instance held at a's stop, a start queued
// behind it and held at its catalog read once the stop has stored
// `stopped`, then Shutdown.
std::vector<std::string> stopThenQueuedStartThenShutdown(LifecycleOverlapTest& test) {
  runtime::testing::Gate& gate = test.fakeRuntime->container(kA).stopGate;
  gate.close();
  auto stop = test.spawn(test.service->stopInstance(kId));
  gate.waitUntilParked();
  std::future<AppInstance> start;
  const auto release = test.parkManifestRead(
      [&] {
        start = test.startWaiting(1);
        gate.open();
      },
      [&] { return start.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  auto shutdown = test.spawn(test.engine->shutdown(true));
  test.untilWaiting(1, shutdown);
  release();
  return {test.outcome(stop), test.outcome(start), test.outcome(shutdown)};
}

// An install held at its pull while client starts come (and a stop when
// `stopAfter`); each start that comes after the first joins it or waits for
// its turn.
std::vector<std::string> installPullThenStarts(LifecycleOverlapTest& test, bool installStarts, std::size_t starts,
                                               bool stopAfter) {
  test.useImageToPull();
  runtime::testing::Gate& gate = test.images->pullGate;
  gate.close();
  auto stream = test.install(installStarts);
  gate.waitUntilParked();
  std::vector<std::future<AppInstance>> started;
  for (std::size_t n = 1; n <= starts; ++n) {
    started.push_back(test.spawn(test.service->startInstance(kId)));
    eventually([&] {
      return test.peer->lifecycleWaiters(kId) == n || (n > 1 && test.peer->joinedStarts(kId) == n - 1) ||
             started.back().wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  }
  std::vector<std::string> outcomes;
  std::vector<std::string> startOutcomes;
  if (stopAfter) {
    auto stop = test.spawn(test.service->stopInstance(kId));
    outcomes.push_back(test.outcomeWithoutRelease(stop, [&gate] { gate.open(); }, starts + 1));
    // The starts that the stop ended return while the pull is still held;
    // the bound only keeps a start that still waits from hanging the row.
    for (std::future<AppInstance>& start : started) {
      if (start.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
        startOutcomes.push_back(test.outcome(start));
      } else {
        gate.open();
        startOutcomes.push_back("only after the release: " + test.outcome(start));
      }
    }
  }
  gate.open();
  outcomes.push_back(test.installEnd(stream));
  if (!stopAfter) {
    for (std::future<AppInstance>& start : started) startOutcomes.push_back(test.outcome(start));
  }
  outcomes.insert(outcomes.end(), startOutcomes.begin(), startOutcomes.end());
  outcomes.push_back(test.boots());
  return outcomes;
}

std::vector<std::string> installThatStartsThenAStart(LifecycleOverlapTest& test) {
  return installPullThenStarts(test, true, 1, false);
}

std::vector<std::string> installThenTwoStarts(LifecycleOverlapTest& test) {
  return installPullThenStarts(test, false, 2, false);
}

std::vector<std::string> installThenAStartThenAStop(LifecycleOverlapTest& test) {
  return installPullThenStarts(test, false, 1, true);
}

// A start in web's failing check, past its first attempt, then a stop and
// Shutdown with the containers stopped, which wait for the start: the stop
// ends the check's pause at once, and nothing is let through.
std::vector<std::string> startInFailingCheckThenStopThenShutdown(LifecycleOverlapTest& test) {
  test.useFailingCheck();
  std::future<AppInstance> start;
  const auto release = test.parkStartAt(test.fakeRuntime->container(kWeb).execGate, start);
  release();
  eventually([&] {
    const std::vector<std::string> ids = test.fakeRuntime->processIds();
    return !ids.empty() && test.fakeRuntime->processRecord(ids.front())->removed;
  });
  // The stop may have ended before it is seen waiting for the start: the
  // check's pause ends at once.
  auto stop = test.spawn(test.service->stopInstance(kId));
  test.untilWaiting(1, stop);
  auto shutdown = test.spawn(test.engine->shutdown(true));
  test.untilWaiting(2, shutdown);
  return {LifecycleOverlapTest::endedUnaided(start), LifecycleOverlapTest::endedUnaided(stop),
          LifecycleOverlapTest::endedUnaided(shutdown)};
}

// An install held in the unpack of its first image, then a removal: the
// removal ends the unpack, which is never let through.
std::vector<std::string> installInUnpackThenRemoval(LifecycleOverlapTest& test) {
  test.useImageToPull();
  runtime::testing::Gate& gate = test.unpacker->gate;
  gate.close();
  auto stream = test.install(false);
  gate.waitUntilParked();
  auto removal = test.spawn(test.service->removeInstance(kId, true));
  std::vector<std::string> outcomes{LifecycleOverlapTest::endedUnaided(removal)};
  // The unpack's thread leaves the gate once the stop reaches it.
  if (outcomes.front() == "done") eventually([&] { return test.unpacker->stopped() == 1; });
  outcomes.push_back(test.unpacker->stopped() == 1 ? "unpack stopped" : "unpack held");
  gate.open();
  outcomes.push_back(test.installEnd(stream));
  return outcomes;
}

const std::string kStopping = "instance_stopping: Stopping instance";
const std::string kPullFailure =
    "Failed to pull image " + std::string(LifecycleOverlapTest::kImageToPull) + ": the registry went away";
const std::string kCancelling = "instance_stopping: Cancelling startup";
const std::vector<std::string> kNone;
const std::vector<std::string> kBoth{kA, kWeb};

TEST_P(LifecycleOverlapTest, EndsAsTheRowSays) {
  const Row& row = GetParam();
  if (row.setup != Setup::nothing) create();
  if (row.setup == Setup::running) run(service->startInstance(kId));
  Updates updates = follow(kId);
  auto changes = peer->configurationChangeStream()->subscribe();

  EXPECT_EQ(row.act(*this), row.outcomes);

  std::vector<std::string> events;
  for (const InstanceStateUpdate& update : updates.ended()) {
    events.push_back(update.eventType == "instance_stopping" ? update.eventType + ": " + update.message.value_or("")
                                                             : update.eventType);
  }
  EXPECT_EQ(events, row.end.events);
  const auto listed = peer->instances();
  const auto found = listed.find(kId);
  EXPECT_EQ(found == listed.end() ? std::nullopt : std::optional(found->second.state), row.end.state);
  if (found != listed.end()) {
    const std::optional<InstallProgress>& progress = found->second.installProgress;
    EXPECT_EQ(progress ? std::optional(progress->message) : std::nullopt, row.end.installFailure);
    if (progress) {
      EXPECT_EQ(progress->phase, InstallPhase::failed);
    }
  }
  EXPECT_EQ(fs::exists(dataPath(kId) / InstanceStore::kInstanceFileName), row.end.instanceFile);
  EXPECT_EQ(fs::exists(dataPath(kId)), row.end.folder);
  EXPECT_EQ(InstanceOrderStore(OwnFolder::resolve(dataRoot())).load(), row.end.order);
  std::vector<std::string> registered;
  std::vector<std::string> running;
  for (const std::string& id : kBoth) {
    if (fakeRuntime->containerRecord(id)) registered.push_back(id);
    if (leftRunning(id)) running.push_back(id);
  }
  EXPECT_EQ(registered, row.end.registered);
  EXPECT_EQ(running, row.end.running);
  EXPECT_EQ(peer->portForwarderCount(kId), row.end.forwarders);
  peer->configurationChangeStream()->close();
  EXPECT_EQ(run(drainStream(changes)).size(), row.end.configurationChanges);
  // Nothing is left half way.
  EXPECT_FALSE(peer->isStarting(kId));
  EXPECT_EQ(peer->lifecycleWaiters(kId), 0u);
  EXPECT_TRUE(peer->removedInstances().empty());
  EXPECT_TRUE(peer->installingInstances().empty());
}

// What a start sends before it is held at web's start, and at its check.
const std::vector<std::string> kUpToWebStart{"instance_starting", "container_starting", "container_running",
                                             "container_waiting", "container_starting"};

std::vector<std::string> operator+(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// What an install sends before its start is held at web's start: its two
// pulls, the creation and the start.
const std::vector<std::string> kInstallUpToWebStart =
    std::vector<std::string>{"instance_installing", "install_progress", "install_progress", "install_progress",
                             "instance_created", "install_progress"} +
    kUpToWebStart;

const End kStoppedAfterCancel{.state = InstanceState::stopped,
                              .events = {kCancelling, kStopping, "instance_stopped"},
                              .instanceFile = true,
                              .folder = true,
                              .order = {kId}};
const End kGone{.state = std::nullopt, .events = {"instance_removing"}};
const End kRunning{.state = InstanceState::running,
                   .instanceFile = true,
                   .folder = true,
                   .order = {kId},
                   .registered = kBoth,
                   .running = kBoth,
                   .forwarders = 1};
// An install's events up to its creation, and to its end without a start.
const std::vector<std::string> kInstallCreated{"instance_installing", "install_progress", "install_progress",
                                               "install_progress", "instance_created"};
const std::vector<std::string> kInstallCompleted = kInstallCreated + std::vector<std::string>{"install_completed"};
const std::vector<std::string> kStartToRunning = kUpToWebStart + std::vector<std::string>{"container_running",
                                                                                           "instance_running"};
// The environment value names no variable of the template: the step saves
// the document unchanged and announces nothing.
const End kStoppedAfterInstallEnvironment =
    End{.state = InstanceState::stopped,
        .events = kInstallCreated + std::vector<std::string>{"install_progress", "instance_stopped"},
        .instanceFile = true,
        .folder = true,
        .order = {kId}};

End with(End end, std::vector<std::string> before) {
  end.events = before + end.events;
  return end;
}

INSTANTIATE_TEST_SUITE_P(
    Overlaps, LifecycleOverlapTest,
    ::testing::Values(
        Row{"StartAtTemplateReadThenStop", Setup::created, startThenStop<StartPark::templateRead>, {"cancelled", "stopped"},
            kStoppedAfterCancel},
        Row{"StartAtTemplateReadThenRemoval", Setup::created, startThenRemoval<StartPark::templateRead>, {"cancelled", "done"}, kGone},
        Row{"StartAtTemplateReadThenStopThenRemoval", Setup::created, startThenStopThenRemoval<StartPark::templateRead>,
            {"cancelled", "stopped", "done"}, kGone},
        Row{"StartAtBootThenStop", Setup::created, startThenStop<StartPark::boot>, {"cancelled", "stopped"},
            with(kStoppedAfterCancel, kUpToWebStart)},
        Row{"StartAtBootThenRemoval", Setup::created, startThenRemoval<StartPark::boot>, {"cancelled", "done"},
            with(kGone, kUpToWebStart)},
        Row{"StartAtBootThenStopThenRemoval", Setup::created, startThenStopThenRemoval<StartPark::boot>,
            {"cancelled", "stopped", "done"}, with(kGone, kUpToWebStart)},
        Row{"StartAtHealthCheckThenStop", Setup::created, startThenStop<StartPark::healthCheck>, {"cancelled", "stopped"},
            with(kStoppedAfterCancel, kUpToWebStart)},
        Row{"StartAtHealthCheckThenRemoval", Setup::created, startThenRemoval<StartPark::healthCheck>, {"cancelled", "done"},
            with(kGone, kUpToWebStart)},
        Row{"StartAtHealthCheckThenStopThenRemoval", Setup::created, startThenStopThenRemoval<StartPark::healthCheck>,
            {"cancelled", "stopped", "done"}, with(kGone, kUpToWebStart)},
        Row{"InstallAtItsStartThenStop", Setup::nothing, installStartThenStop, {"install cancelling", "stopped"},
            with(kStoppedAfterCancel, kInstallUpToWebStart)},
        Row{"InstallAtItsStartThenRemoval", Setup::nothing, installStartThenRemoval, {"install cancelling", "done"},
            with(kGone, kInstallUpToWebStart)},
        // The shutdown ends the install's start itself, then stops the instance.
        Row{"InstallAtItsStartThenShutdownStoppingContainers", Setup::nothing, installStartThenShutdown,
            {"install cancelling", "done"},
            End{.state = InstanceState::stopped,
                .events = kInstallUpToWebStart + std::vector<std::string>{kStopping, "instance_stopped"},
                .instanceFile = true,
                .folder = true,
                .order = {kId}}},
        Row{"InstallAtItsStartThenRemovalThenRename", Setup::nothing, installStartThenRemovalThenRename,
            {"install cancelling", "not found", "done"}, with(kGone, kInstallUpToWebStart)},
        Row{"InstallAtItsCreationThenRemoval", Setup::nothing, installCreationThenRemoval,
            {"install cancelling", "done"},
            with(kGone, {"instance_installing", "install_progress", "install_progress", "install_progress"})},
        Row{"StopAtItsLastContainerThenStart", Setup::running, stopThenStart, {"stopped", "running"},
            End{.state = InstanceState::running,
                .events = {kStopping, "instance_stopped", "instance_starting", "container_starting",
                           "container_running", "container_waiting", "container_starting", "container_running",
                           "instance_running"},
                .instanceFile = true,
                .folder = true,
                .order = {kId},
                .registered = kBoth,
                .running = kBoth,
                .forwarders = 1}},
        Row{"StopAtItsLastContainerThenRemoval", Setup::running, stopThenRemoval, {"stopped", "done"},
            End{.state = std::nullopt, .events = {kStopping, "instance_removing"}}},
        Row{"SettingsSaveThenRemoval", Setup::created, settingsSaveThenRemoval, {"not found", "done"}, kGone},
        Row{"MetadataEditsDuringARemoval", Setup::running, metadataEditsDuringRemoval,
            {"not found", "not found", "not found", "order of 0", "done"}, kGone},
        Row{"SettingsCallerLeavesBeforeItsTurn", Setup::created, settingsCallerLeavesWhileWaiting<false>, {"aborted", "stopped"},
            End{.state = InstanceState::stopped,
                .events = {"instance_renamed"},
                .instanceFile = true,
                .folder = true,
                .order = {kId}}},
        Row{"SettingsCallerLeavesWithItsTurnHandedOver", Setup::created, settingsCallerLeavesWhileWaiting<true>,
            {"aborted", "stopped"},
            End{.state = InstanceState::stopped,
                .events = {"instance_renamed"},
                .instanceFile = true,
                .folder = true,
                .order = {kId}}},
        Row{"InstallOverARunningInstance", Setup::running, installOverRunningInstance,
            {"install failed: Instance " + std::string(kId) + " already exists"}, kRunning},
        Row{"InstallDuringACreate", Setup::nothing, installDuringCreate,
            {"install failed: Instance " + std::string(kId) + " already exists", "stopped"},
            End{.state = InstanceState::stopped, .events = {"instance_created"}, .instanceFile = true, .folder = true,
                .order = {kId}}},
        Row{"StartAtItsForwardersThenRenameAndAutoStart", Setup::created, startAtForwardersThenEdits,
            {"running", "starting", "starting", "listed as other, auto-start"},
            with(kRunning, kUpToWebStart + std::vector<std::string>{"container_running", "instance_renamed",
                                                                    "autostart_changed", "instance_running"})},
        // Its containers were up and recorded: the stop stops them; they stay
        // registered as after any stop.
        Row{"StartAtItsForwardersThenStop", Setup::created, startAtForwardersThenStop, {"cancelled", "stopped"},
            End{.state = InstanceState::stopped,
                .events = kUpToWebStart + std::vector<std::string>{"container_running", kCancelling, kStopping,
                                                                   "instance_stopped"},
                .instanceFile = true,
                .folder = true,
                .order = {kId},
                .registered = kBoth}},
        Row{"InstallAtItsPullThenStart", Setup::nothing, installThenStart<true>, {"install completed", "running"},
            with(kRunning, kInstallCompleted + kStartToRunning)},
        Row{"InstallAtItsCreationThenStart", Setup::nothing, installThenStart<false>, {"install completed", "running"},
            with(kRunning, kInstallCompleted + kStartToRunning)},
        // The stop returns while the pull is held; the install ends stopped
        // and announces it.
        Row{"InstallAtItsPullThenStop", Setup::nothing, installPullThenStop, {"installing", "install cancelling"},
            End{.state = InstanceState::stopped,
                .events = kInstallCreated + std::vector<std::string>{"instance_stopped"},
                .instanceFile = true,
                .folder = true,
                .order = {kId}}},
        Row{"InstallAtItsEnvironmentStepThenStop", Setup::nothing, installEnvironmentThenStop,
            {"install cancelling", "installing"}, kStoppedAfterInstallEnvironment},
        Row{"InstallAtItsEnvironmentStepThenAFailingRemoval", Setup::nothing, installEnvironmentThenFailingRemoval,
            {"install cancelling", "failed", "instance file kept", "done"},
            End{.state = std::nullopt,
                .events = kInstallCreated +
                          std::vector<std::string>{"install_progress", "instance_removing", "instance_removing"}}},
        Row{"StartAtTemplateReadThenShutdown", Setup::created, startAtTemplateReadThenShutdown,
            {"cancelled", "done", "Failed to start container " + std::string(kId) + ": The engine is shutting down"},
            End{.state = InstanceState::stopped, .instanceFile = true, .folder = true, .order = {kId}}},
        Row{"StopThenAQueuedStartThenShutdown", Setup::running, stopThenQueuedStartThenShutdown,
            {"stopped", "cancelled", "done"},
            End{.state = InstanceState::stopped,
                .events = {kStopping, "instance_stopped"},
                .instanceFile = true,
                .folder = true,
                .order = {kId},
                .registered = kBoth}},
        Row{"InstallAtItsPullThenShutdown", Setup::nothing, installPullThenShutdown, {"install cancelling", "done"},
            End{.state = std::nullopt, .events = {"instance_installing", "install_progress"}}},
        // The client's start finds the instance running: nothing boots twice.
        Row{"InstallThatStartsAtItsPullThenAStart", Setup::nothing, installThatStartsThenAStart,
            {"install completed", "running", "started a web, 0 port conflicts"},
            with(kRunning, kInstallCreated + std::vector<std::string>{"install_progress"} + kStartToRunning +
                               std::vector<std::string>{"install_completed"})},
        Row{"InstallAtItsPullThenTwoStarts", Setup::nothing, installThenTwoStarts,
            {"install completed", "running", "running", "started a web, 0 port conflicts"},
            with(kRunning, kInstallCompleted + kStartToRunning)},
        // The stop came after the start: the start ends too, at once.
        Row{"InstallAtItsPullThenAStartThenAStop", Setup::nothing, installThenAStartThenAStop,
            {"installing", "install cancelling", "cancelled", "started, 0 port conflicts"},
            End{.state = InstanceState::stopped,
                .events = kInstallCreated + std::vector<std::string>{"instance_stopped"},
                .instanceFile = true,
                .folder = true,
                .order = {kId}}},
        // The pull that the shutdown ended fails: the install is cancelled
        // as by the shutdown, not failed.
        Row{"InstallAtItsPullThenShutdownThenThePullFails", Setup::nothing, installPullThenShutdownThenPullFails,
            {"install cancelling", "done"},
            End{.state = std::nullopt, .events = {"instance_installing", "install_progress"}}},
        // The failure path of the install, as without the stop.
        Row{"InstallAtItsPullThenStopThenThePullFails", Setup::nothing, installPullThenStopThenPullFails,
            {"installing", "install failed: " + kPullFailure},
            End{.state = InstanceState::error,
                .events = {"instance_installing", "install_progress", "install_failed"},
                .order = {kId},
                .installFailure = kPullFailure}},
        // The shutdown waits for the stop and finds the instance stopped.
        Row{"StartInAFailingCheckThenStopThenShutdown", Setup::created, startInFailingCheckThenStopThenShutdown,
            {"cancelled", "stopped", "done"},
            with(End{.state = InstanceState::stopped,
                     .events = {kCancelling, kStopping, "instance_stopped"},
                     .instanceFile = true,
                     .folder = true,
                     .order = {kId}},
                 kUpToWebStart)},
        Row{"InstallInAnUnpackThenRemoval", Setup::nothing, installInUnpackThenRemoval,
            {"done", "unpack stopped", "install cancelling"},
            with(kGone, {"instance_installing", "install_progress"})}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace mirn::testing
