// A container that ends by itself is seen as ended: `app list`, `app ps`,
// the instance's state stream and the app's log say so within seconds, its
// host port refuses connections, and `app start` brings the app back. A start
// whose container exits at once fails at once, naming the exit. A stop, a
// restart and a shutdown that stops the containers end containers too, and
// leave no error.
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/demo_engine.h"
#include "logic/engine_client.h"
#include "models/instance_state.h"
#include "platform/raw_enum.h"
#include "platform/file_contents.h"

namespace mirn::testing {
namespace {

using namespace std::chrono_literals;

// Seeing an end takes the engine milliseconds; far below this on a loaded
// machine.
constexpr auto kSeenLimit = 5s;

// Follows one instance's state stream through the engine client library, as
// the desktop application does.
class StateFollower {
 public:
  StateFollower(const std::filesystem::path& socket, std::string instanceId)
      : client_(EngineClient::create(threads_.get_executor(), socket.string())) {
    asio::co_spawn(threads_, follow(std::move(instanceId)), asio::detached);
  }
  ~StateFollower() {
    asio::post(threads_, [this] {
      if (stream_) stream_->cancel();
    });
    asio::co_spawn(threads_, client_->disconnect(), asio::use_future).get();
    client_.reset();
    threads_.join();
  }
  StateFollower(const StateFollower&) = delete;
  StateFollower& operator=(const StateFollower&) = delete;

  // Whether an update for which `holds` is true came within `limit`.
  bool sawWithin(std::chrono::milliseconds limit, const std::function<bool(const AppInstance&)>& holds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return std::ranges::any_of(seen_, holds); });
  }
  std::vector<AppInstance> seen() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  asio::awaitable<void> follow(std::string instanceId) {
    stream_.emplace(client_->subscribeToStateUpdates(std::move(instanceId)));
    try {
      while (std::optional<AppInstance> next = co_await stream_->next()) {
        const std::lock_guard lock(mutex_);
        seen_.push_back(std::move(*next));
        changed_.notify_all();
      }
    } catch (...) {
      // Cancelled as the follower goes.
    }
  }

  asio::thread_pool threads_{1};
  std::shared_ptr<EngineClient> client_;
  // Touched on the pool's one thread only.
  std::optional<AsyncStream<AppInstance>> stream_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<AppInstance> seen_;
};

// A follower of the instance called `name` that has seen an update: it
// follows from before anything the test does next. Auto-start goes on,
// which an end keeps.
std::unique_ptr<StateFollower> followState(DemoEngine& engine, const std::string& name) {
  const nlohmann::json instance = appInList(engine, name);
  if (instance.is_null()) {
    ADD_FAILURE() << "no instance called " << name;
    return nullptr;
  }
  auto follower = std::make_unique<StateFollower>(engine.harness().dataRoot() / "engine.sock",
                                                  instance["id"].get<std::string>());
  // Updates come only to a subscriber registered: repeated until one came.
  for (int attempt = 0; attempt < 30; ++attempt) {
    engine.setAutoStart(name, attempt % 2 == 0);
    if (follower->sawWithin(1s, [](const AppInstance&) { return true; })) break;
  }
  engine.setAutoStart(name, true);
  EXPECT_TRUE(follower->sawWithin(30s, [](const AppInstance& seen) { return seen.autoStart; }));
  return follower;
}

// The process id of the init of the instance's container web: the child of
// the engine that is process 1 of its own namespace and runs in the cgroup
// named after the container's id in the runtime ("m" and 20 digits of the
// SHA-256 of "<instance id>-web").
std::string webInit(DemoEngine& engine, const std::string& name) {
  const std::string id = appInList(engine, name)["id"].get<std::string>();
  const ProgramRun run = engine.harness().shell(
      "oci=m$(printf '%s' '" + id + "-web' | sha256sum | cut -c1-20); for p in $(pgrep -P " +
      std::to_string(engine.harness().enginePid()) +
      "); do [ \"$(awk '/^NSpid/ {print $NF}' /proc/$p/status)\" = 1 ] && grep -q \"$oci\" /proc/$p/cgroup && "
      "echo $p; done; true");
  return run.out;
}

struct EndCase {
  const char* name;
  const char* templateId;
  int hostPort;
  // Ends the container web of the instance.
  std::function<void(DemoEngine&, const std::string& instance)> end;
  std::string expectedLine;
  const char* instanceState;
  const char* containers;
  const char* webState;
  // `app stop` before `app start`: the app ran in part.
  bool stopFirst;
};

// The container ends as soon as the cue is read, and may take the shell that
// wrote it along before that shell exits (137).
void cue(DemoEngine& engine, const std::string& instance, int status) {
  const ProgramRun run =
      engine.run({"app", "exec", "--container", "web", instance, "--", "sh", "-c", "echo " + std::to_string(status) + " > /run/cue"});
  EXPECT_TRUE(run.status == 0 || run.status == 137) << describe(run);
}

TEST(ContainerEndEndToEnd, AnEndNobodyAskedForIsSeenAndAStartBringsTheAppBack) {
  DemoEngine engine({}, {std::filesystem::path(MIRN_E2E_CATALOG)});
  const std::vector<EndCase> cases = {
      {"exits-0", "ends-on-cue", 18301, [](DemoEngine& e, const std::string& i) { cue(e, i, 0); },
       "web exited with status 0", "stopped", "0/1", "Stopped", false},
      {"exits-3", "ends-on-cue", 18302, [](DemoEngine& e, const std::string& i) { cue(e, i, 3); },
       "web exited with status 3", "error", "0/1", "Error", false},
      {"killed", "ends-on-cue", 18303,
       [](DemoEngine& e, const std::string& i) {
         const std::string init = webInit(e, i);
         ASSERT_NE(init, "");
         const ProgramRun run = e.harness().shell("kill -KILL " + init);
         EXPECT_EQ(run.status, 0) << describe(run);
       },
       "web was killed by signal 9", "error", "0/1", "Error", false},
      {"pair-start", "pair-on-cue", 18304, [](DemoEngine& e, const std::string& i) { cue(e, i, 3); },
       "web exited with status 3", "error", "1/2", "Error", false},
      {"pair-stop", "pair-on-cue", 18305, [](DemoEngine& e, const std::string& i) { cue(e, i, 0); },
       "web exited with status 0", "running", "1/2", "Stopped", true},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string port = std::to_string(c.hostPort);
    ProgramRun run = engine.run({"catalog", "install", c.templateId, "--name", c.name, "-p", "8080:" + port});
    ASSERT_EQ(run.status, 0) << describe(run);
    ASSERT_EQ(engine.page(c.hostPort), "on cue\n");
    const std::unique_ptr<StateFollower> follower = followState(engine, c.name);
    ASSERT_TRUE(follower);

    c.end(engine, c.name);
    const auto ended = std::chrono::steady_clock::now();
    nlohmann::json shown;
    const bool seen = holdsWithin(30s, [&] {
      shown = appInList(engine, c.name);
      return !shown.is_null() && shown["status"] == c.instanceState && shown["containers"] == c.containers;
    });
    if (!seen) {
      // The next rows still tell how they end.
      ADD_FAILURE() << "not shown ended: " << shown.dump();
      continue;
    }
    expectWithin(std::string(c.name) + ": the end shown", std::chrono::steady_clock::now() - ended, kSeenLimit);
    EXPECT_TRUE(shown["autoStart"].get<bool>());

    run = engine.run({"app", "list"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_NE(run.out.find(std::string(c.instanceState) + " "), std::string::npos) << describe(run);
    EXPECT_NE(run.out.find(c.containers), std::string::npos) << describe(run);
    run = engine.run({"app", "ps", "-a"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_NE(run.out.find(std::string("web") + " "), std::string::npos) << describe(run);
    EXPECT_NE(run.out.find(c.webState), std::string::npos) << describe(run);
    EXPECT_TRUE(follower->sawWithin(kSeenLimit, [&](const AppInstance& instance) {
      return rawValue(instance.state) == c.instanceState && instance.containerStates.contains("web") &&
             displayName(instance.containerStates.at("web")) == c.webState;
    }));
    run = engine.run({"app", "logs", "--container", "web", c.name});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_NE(run.out.find(c.expectedLine), std::string::npos) << describe(run);
    EXPECT_TRUE(engine.harness().engineLogShows(c.expectedLine));
    // Refused, not accepted and then reset.
    run = engine.curl({DemoEngine::url(c.hostPort)});
    EXPECT_EQ(run.status, 7) << describe(run);

    if (c.stopFirst) {
      run = engine.run({"app", "stop", c.name});
      ASSERT_EQ(run.status, 0) << describe(run);
      EXPECT_EQ(appInList(engine, c.name)["status"], "stopped");
    }
    run = engine.run({"app", "start", c.name});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(engine.page(c.hostPort), "on cue\n");
    const nlohmann::json again = appInList(engine, c.name);
    EXPECT_EQ(again["status"], "running") << again.dump();
    EXPECT_EQ(again["containers"], std::string(c.containers).ends_with("/2") ? "2/2" : "1/1") << again.dump();
  }
}

TEST(ContainerEndEndToEnd, AStartWhoseContainerExitsAtOnceFailsAtOnceNamingTheExit) {
  DemoEngine engine({}, {std::filesystem::path(MIRN_E2E_CATALOG)});
  ProgramRun run = engine.run({"catalog", "install", "exits-at-once", "--name", "brief", "--no-start"});
  ASSERT_EQ(run.status, 0) << describe(run);
  const auto started = std::chrono::steady_clock::now();
  run = engine.run({"app", "start", "brief"});
  expectWithin("a start whose container exits at once", std::chrono::steady_clock::now() - started, 10s);
  EXPECT_NE(run.status, 0) << describe(run);
  EXPECT_NE(run.err.find("web exited with status 1 before it became healthy"), std::string::npos) << describe(run);
  EXPECT_EQ(appInList(engine, "brief")["status"], "error");
}

TEST(ContainerEndEndToEnd, StopRestartAndShutdownLeaveNoError) {
  DemoEngine engine({}, {std::filesystem::path(MIRN_E2E_CATALOG)});
  struct AskedCase {
    const char* name;
    std::vector<std::string> command;
    const char* program;
    const char* finalState;
  };
  const std::vector<AskedCase> cases = {
      {"stop", {"app", "stop", "stop"}, "mirn", "stopped"},
      {"restart", {"app", "restart", "restart"}, "mirn", "running"},
      {"shutdown", {"--shutdown", "--stop-containers", "--data-root", engine.harness().dataRoot().string()},
       "mirn-launch", nullptr},
  };
  int port = 18311;
  for (const AskedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = engine.run({"catalog", "install", "pair-on-cue", "--name", c.name, "-p", "8080:" + std::to_string(port++)});
    ASSERT_EQ(run.status, 0) << describe(run);
    const std::unique_ptr<StateFollower> follower = followState(engine, c.name);
    ASSERT_TRUE(follower);
    run = engine.harness().run(c.program, c.command, 120s);
    ASSERT_EQ(run.status, 0) << describe(run);
    if (c.finalState) {
      EXPECT_EQ(appInList(engine, c.name)["status"], c.finalState);
      EXPECT_TRUE(follower->sawWithin(kSeenLimit, [](const AppInstance& instance) {
        return instance.state == InstanceState::stopped;
      }));
    }
    for (const AppInstance& instance : follower->seen()) {
      EXPECT_NE(instance.state, InstanceState::error);
      EXPECT_FALSE(instance.hasError());
    }
  }
  const std::string log = readFileContents(engine.harness().engineLog());
  for (const char* container : {"web", "side"}) {
    EXPECT_EQ(log.find(std::string(container) + " exited with status "), std::string::npos) << log;
    EXPECT_EQ(log.find(std::string(container) + " was killed by signal "), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace mirn::testing
