// After a crash, `mirn-launch --shutdown --stop-containers` ends the
// containers the engine left even when the OCI runtime cannot delete them
// (its delete hangs, or fails) or cannot say which there are (its list
// answers no JSON): the clean-up kills what runs in them itself, uses the
// engine's deadline for the runtime's calls, and fails naming what it could
// not remove. One engine, crashed once per row with two apps running.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/crun_faults.h"
#include "e2e/demo_engine.h"
#include "e2e/process_table.h"
#include "models/environment_guard.h"
#include "program_run.h"
#include "registry/test_registry.h"
#include "runtime/linux/container_host.h"
#include "runtime/linux/mount_table.h"

namespace mirn::testing {
namespace {

using namespace std::chrono_literals;

// The engine's deadline for one runtime call, short for the test.
constexpr auto kCleanUpCallDeadline = 8s;
// A clean-up whose calls hang waits out the deadline once per container;
// the rest of its work takes seconds. Without the engine's deadline its
// deletes would take 30 s each.
constexpr auto kCleanUpBound = 50s;

TEST(CrashCleanUpFaultsEndToEnd, TheCleanUpEndsContainersTheRuntimeCannotDeleteOrList) {
  const ScopedEnvironmentVariable deadline("MIRN_RUNTIME_CALL_DEADLINE_MS",
                                           std::to_string(std::chrono::milliseconds(kCleanUpCallDeadline).count()));
  CrunFaults faults;
  DemoEngine engine(std::function<void(EngineHarness&)>{}, std::vector<std::filesystem::path>{}, faults.launcher());
  EngineHarness& harness = engine.harness();
  const std::vector<std::string> apps{"k1", "k2"};
  for (const std::string& app : apps) engine.installHello(app, "owner", freeLoopbackPort());
  // Every process of a container of the data root is in a cgroup named so.
  const std::string containerCgroups =
      "/mirn-" + runtime::ContainerHost::engineNamespaceFor(harness.dataRoot().string()) + "/";

  struct Row {
    std::string name;
    std::vector<std::pair<std::string, CrunFault>> faults;
    // What the clean-up's failure says, on its error output or in the log.
    std::string said;
  };
  const std::vector<Row> rows{
      {"crun delete hangs", {{"delete", CrunFault::hang}}, "crun delete did not end within 8 s and was killed"},
      {"crun list answers no JSON and crun delete fails",
       {{"list", CrunFault::garble}, {"delete", CrunFault::fail}},
       "crun list answered what is no list of containers"},
  };
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    SCOPED_TRACE(row.name);
    if (index > 0) {
      harness.startEngine(faults.launcher());
      const control::PingReply ping = harness.configureAndPing();
      ASSERT_FALSE(ping.error) << *ping.error;
      for (const std::string& app : apps) {
        const ProgramRun start = engine.run({"app", "start", app});
        ASSERT_EQ(start.status, 0) << describe(start);
      }
    }
    const std::vector<std::string> containers = harness.ociContainers();
    ASSERT_EQ(containers.size(), apps.size());
    ASSERT_GE(processesInCgroupsHolding(containerCgroups).size(), apps.size());
    ASSERT_EQ(::kill(harness.enginePid(), SIGKILL), 0);
    ASSERT_EQ(harness.waitForEngine(), -1);

    for (const auto& [subcommand, fault] : row.faults) faults.set(subcommand, fault);
    // Beside the engine's runtime: the launcher and its clean-up meet the
    // same faults.
    std::string command;
    for (const std::string& word : faults.launcher()) command += cli::testing::shellQuoted(word) + " ";
    command += "mirn-launch --shutdown --stop-containers --data-root " +
               cli::testing::shellQuoted(harness.dataRoot().string());
    const auto began = std::chrono::steady_clock::now();
    const ProgramRun shutdown = harness.shell(command, 180s);
    expectWithin("the clean-up after a crash", std::chrono::steady_clock::now() - began, kCleanUpBound);
    for (const auto& [subcommand, fault] : row.faults) faults.pass(subcommand);

    EXPECT_EQ(shutdown.status, 1) << describe(shutdown);
    // The launcher's log, where its clean-up writes its errors.
    const std::string log = runtime::readTextFile(
        (harness.stateFolder() / "software.quorvantic.Mirn" / "mirn-engine.log").string());
    EXPECT_TRUE(shutdown.err.find(row.said) != std::string::npos || log.find(row.said) != std::string::npos)
        << describe(shutdown) << "\nlog:\n" << log;
    // Nothing of the data root runs on, whatever the runtime still records.
    EXPECT_EQ(processesInCgroupsHolding(containerCgroups), std::vector<pid_t>{}) << describe(shutdown);

    // With the runtime working again, what is left goes.
    const ProgramRun cleanUp =
        harness.run("mirn-launch", {"--shutdown", "--stop-containers", "--data-root", harness.dataRoot().string()},
                    120s);
    EXPECT_EQ(cleanUp.status, 0) << describe(cleanUp);
    EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace mirn::testing
