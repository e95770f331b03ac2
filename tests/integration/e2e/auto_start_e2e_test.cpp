// Auto-start across an engine restart: only the instance marked for it runs
// afterwards. No command sets the mark; the desktop application does, through
// the engine client.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/demo_engine.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

// The status of each instance of `mirn -o json app list`, by name.
std::map<std::string, std::string> states(const DemoEngine& engine) {
  const ProgramRun run = engine.run({"-o", "json", "app", "list"});
  EXPECT_EQ(run.status, 0) << describe(run);
  std::map<std::string, std::string> found;
  for (const nlohmann::json& instance : nlohmann::json::parse(run.out, nullptr, false)) {
    found[instance.value("name", "")] = instance.value("status", "");
  }
  return found;
}

TEST(AutoStartEndToEnd, OnlyTheMarkedInstanceRunsAfterAnEngineRestart) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  const int marked = freeLoopbackPort();
  const int unmarked = freeLoopbackPort();
  engine.installHello("marked", "Ada", marked);
  engine.installHello("unmarked", "Bea", unmarked);
  engine.setAutoStart("marked", true);

  const ProgramRun ended =
      harness.run("mirn-launch", {"--shutdown", "--stop-containers", "--data-root", harness.dataRoot().string()});
  ASSERT_EQ(ended.status, 0) << describe(ended);
  harness.waitForEngine();
  harness.startEngine();
  const control::PingReply ping = harness.configureAndPing();
  ASSERT_FALSE(ping.error) << *ping.error;

  // The engine starts it in a task of its own once it is up: wait for it.
  std::map<std::string, std::string> now;
  EXPECT_TRUE(holdsWithin(std::chrono::minutes(1), [&] {
    now = states(engine);
    return now["marked"] == "running";
  })) << now["marked"];
  EXPECT_EQ(now["unmarked"], "stopped");
  EXPECT_NE(engine.page(marked).find("Hello, Ada!"), std::string::npos);
  EXPECT_EQ(engine.page(unmarked), "");
}

}  // namespace
}  // namespace mirn::testing
