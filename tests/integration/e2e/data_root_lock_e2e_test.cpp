// One engine per data root: a second launch for a root that an engine serves,
// through another control socket (as from a shell whose runtime folder
// differs), fails at once with the clear error, and the first engine's apps
// and links are not touched.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "e2e/demo_engine.h"
#include "logic/control/control_socket.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

TEST(DataRootLockEndToEnd, ASecondEngineForTheRootRefusesAndTheFirstOnesAppKeepsRunning) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  const int port = freeLoopbackPort();
  engine.installHello("hello", "first", port);
  const std::vector<std::string> containers = harness.ociContainers();
  ASSERT_EQ(containers.size(), 1u);
  const fs::path linked = fs::read_symlink(harness.dataRoot() / "engine.sock");

  const fs::path otherSocket = harness.temporaryFolder() / "other" / "c.sock";
  const auto launched = std::chrono::steady_clock::now();
  const ProgramRun second = harness.run("mirn-launch", {"--control-socket", otherSocket.string(), "--data-root",
                                                        harness.dataRoot().string(), "--timeout", "60"});
  const auto took = std::chrono::steady_clock::now() - launched;
  EXPECT_NE(second.status, 0) << describe(second);
  EXPECT_NE(second.err.find("mirn-launch: The data root " + harness.dataRoot().string() +
                            " is in use by the engine on control socket " + harness.controlSocket().string()),
            std::string::npos)
      << describe(second);
  EXPECT_LT(took, std::chrono::seconds(10)) << std::chrono::duration<double>(took).count() << " s";
  // The second engine has ended: nothing answers on its socket.
  EXPECT_TRUE(holdsWithin(std::chrono::seconds(10), [&] {
    try {
      control::ControlClient::connect(otherSocket.string());
      return false;
    } catch (const control::ControlSocketError&) {
      return true;
    }
  }));

  EXPECT_EQ(harness.ociContainers(), containers);
  EXPECT_NE(engine.page(port).find("first"), std::string::npos);
  EXPECT_EQ(fs::read_symlink(harness.dataRoot() / "engine.sock"), linked);
  const ProgramRun list = engine.run({"-o", "json", "app", "list"});
  ASSERT_EQ(list.status, 0) << describe(list);
  EXPECT_NE(list.out.find("\"running\""), std::string::npos) << list.out;
}

}  // namespace
}  // namespace mirn::testing
