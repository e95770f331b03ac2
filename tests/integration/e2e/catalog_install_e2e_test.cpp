// Installing from the catalog with the real engine, and the override
// commands that restart what they change.
#include <gtest/gtest.h>

#include "e2e/demo_engine.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

// The memory limit of h1's container, as the container reads it from its
// cgroup (version 2, else version 1's memory controller).
std::string memoryLimit(const DemoEngine& engine) {
  const ProgramRun read = engine.run({"app", "exec", "h1", "--", "sh", "-c",
                                      "cat /sys/fs/cgroup/memory.max 2>/dev/null || "
                                      "cat /sys/fs/cgroup/memory/memory.limit_in_bytes"});
  return read.status == 0 ? read.out : read.err;
}

TEST(CatalogInstallEndToEnd, InstallsRunningAndOverridesRestartIt) {
  DemoEngine engine;
  ProgramRun run = engine.run({"catalog", "list"});
  ASSERT_EQ(run.status, 0) << describe(run);
  for (const char* id : {"demo-hello", "demo-notes", "whoami"}) EXPECT_NE(run.out.find(id), std::string::npos) << run.out;

  const int port = freeLoopbackPort();
  engine.installHello("h1", "Ada", port);
  EXPECT_NE(engine.page(port).find("Hello, Ada!"), std::string::npos);

  const int moved = freeLoopbackPort();
  run = engine.run({"app", "ports", "set", "h1", "8080:" + std::to_string(moved), "-r"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(engine.page(moved).find("Hello, Ada!"), std::string::npos);
  EXPECT_EQ(engine.page(port), "");

  run = engine.run({"app", "env", "set", "h1", "GREETING=Bonjour", "-r"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(engine.page(moved).find("Bonjour, Ada!"), std::string::npos);

  run = engine.run({"app", "resources", "set", "h1", "256", "-r"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(engine.page(moved).find("Bonjour, Ada!"), std::string::npos);
  EXPECT_EQ(memoryLimit(engine), "268435456\n");

  run = engine.run({"-o", "json", "app", "env", "list", "h1"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.out.find("Bonjour"), std::string::npos) << run.out;

  // The resets bring back the template's values: its port, greeting and
  // memory limit.
  for (const char* kind : {"ports", "env", "resources"}) {
    run = engine.run({"app", kind, "reset", "h1", "-r"});
    ASSERT_EQ(run.status, 0) << kind << "\n" << describe(run);
  }
  EXPECT_NE(engine.page(8084).find("Hello, Ada!"), std::string::npos);
  EXPECT_EQ(engine.page(moved), "");
  EXPECT_EQ(memoryLimit(engine), "134217728\n");
}

}  // namespace
}  // namespace mirn::testing
