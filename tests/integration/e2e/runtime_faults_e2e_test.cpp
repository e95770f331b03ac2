// Starts and removals end, and say what became of the app, when the OCI
// runtime fails under them: crun killed right after it made a container,
// `crun create` or `crun start` hanging until a stop ends it, a forced delete
// that fails. One engine serves every case; each leaves no app behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/crun_faults.h"
#include "e2e/demo_engine.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

using namespace std::chrono_literals;

// Ten times above what each step takes on a loaded machine; a hang fails it.
constexpr auto kFaultStepBound = 30s;

class RuntimeFaultsEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    faults_ = std::make_unique<CrunFaults>();
    engine_ = std::make_unique<DemoEngine>(std::function<void(EngineHarness&)>{}, std::vector<std::filesystem::path>{},
                                           faults_->launcher());
  }
  static void TearDownTestSuite() {
    engine_.reset();
    faults_.reset();
  }
  void TearDown() override {
    for (const char* subcommand : {"create", "start", "delete"}) faults_->pass(subcommand);
  }

  // Installs demo-hello as `name` without starting it.
  static void installStopped(const std::string& name) {
    const ProgramRun installed = engine_->run(
        {"catalog", "install", "demo-hello", "--name", name, "--no-start", "--random-port", "--var", "OWNER=owner"});
    ASSERT_EQ(installed.status, 0) << describe(installed);
  }
  // `mirn` with `arguments`, failing the test when it takes `bound` or more.
  static ProgramRun timedRun(const std::vector<std::string>& arguments, std::chrono::milliseconds bound = kFaultStepBound) {
    const auto started = std::chrono::steady_clock::now();
    ProgramRun run = engine_->run(arguments);
    std::string step = "mirn";
    for (const std::string& argument : arguments) step += " " + argument;
    expectWithin(step, std::chrono::steady_clock::now() - started, bound);
    return run;
  }
  // The app's line in `app list`.
  static std::string listed(const std::string& name) {
    const ProgramRun list = engine_->run({"app", "list"});
    EXPECT_EQ(list.status, 0) << describe(list);
    const std::size_t at = list.out.find(name);
    if (at == std::string::npos) return {};
    return list.out.substr(at, list.out.find('\n', at) - at);
  }

  static inline std::unique_ptr<CrunFaults> faults_;
  static inline std::unique_ptr<DemoEngine> engine_;
};

TEST_F(RuntimeFaultsEndToEnd, CrunKilledAfterItCreatedTheContainerFailsTheStartAndTheRemovalLeavesNothing) {
  installStopped("killed");
  faults_->set("create", CrunFault::killItself);
  const ProgramRun start = timedRun({"app", "start", "killed"});
  EXPECT_NE(start.status, 0) << describe(start);
  EXPECT_NE(start.err.find("crun was killed by signal 9"), std::string::npos) << describe(start);
  faults_->pass("create");

  const ProgramRun removal = timedRun({"app", "remove", "--force", "killed"});
  EXPECT_EQ(removal.status, 0) << describe(removal);
  EXPECT_EQ(engine_->harness().ociContainers(), std::vector<std::string>{});
}

TEST_F(RuntimeFaultsEndToEnd, StopEndsAStartWhoseCrunCallHangs) {
  for (const std::string subcommand : {"create", "start"}) {
    SCOPED_TRACE(subcommand);
    const std::string name = "hanging-" + subcommand;
    installStopped(name);
    faults_->set(subcommand, CrunFault::hang);
    const std::unique_ptr<RunningProgram> start = engine_->harness().start("mirn", {"app", "start", name});
    ASSERT_TRUE(holdsWithin(60s, [&] {
      const std::vector<std::string> calls = faults_->calls();
      return std::find(calls.begin(), calls.end(), subcommand + " hang") != calls.end();
    })) << start->out() << start->err();

    const ProgramRun stop = timedRun({"app", "stop", name});
    EXPECT_EQ(stop.status, 0) << describe(stop);
    const std::optional<int> started = start->waitForExit(kFaultStepBound);
    ASSERT_TRUE(started.has_value()) << "the start still runs";
    const std::string line = listed(name);
    EXPECT_TRUE(line.find("stopped") != std::string::npos || line.find("error") != std::string::npos) << line;

    faults_->pass(subcommand);
    const ProgramRun removal = timedRun({"app", "remove", "--force", name});
    EXPECT_EQ(removal.status, 0) << describe(removal);
  }
}

TEST_F(RuntimeFaultsEndToEnd, RemovalFailsNamingAFailedDeleteAndSucceedsOnceDeleteWorks) {
  engine_->installHello("undeleted", "owner", freeLoopbackPort());
  const std::vector<std::string> containers = engine_->harness().ociContainers();
  ASSERT_EQ(containers.size(), 1u);
  faults_->set("delete", CrunFault::fail);
  const ProgramRun refused = timedRun({"app", "remove", "--force", "undeleted"});
  EXPECT_NE(refused.status, 0) << describe(refused);
  EXPECT_NE(refused.err.find("cannot delete container " + containers.front()), std::string::npos)
      << describe(refused);
  EXPECT_EQ(engine_->harness().ociContainers(), containers);

  faults_->pass("delete");
  const ProgramRun removal = timedRun({"app", "remove", "--force", "undeleted"});
  EXPECT_EQ(removal.status, 0) << describe(removal);
  EXPECT_EQ(engine_->harness().ociContainers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace mirn::testing
