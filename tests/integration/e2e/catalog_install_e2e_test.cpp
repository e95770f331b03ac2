// Installing from the catalog with the real engine, and the override
// commands that restart what they change.
#include <gtest/gtest.h>

#include "e2e/demo_engine.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

// Without --name the instance is called by the template's name.
const std::string kInstance = "Demo Hello";

// The memory limit of the instance's container, as the container reads it
// from its cgroup (version 2, else version 1's memory controller).
std::string memoryLimit(const DemoEngine& engine) {
  // The first cat's error is dropped, so on a version 1 host only the second file's value is
  // printed. The shell runs inside the container, which must therefore be running when this is
  // called.
  const ProgramRun read = engine.run({"app", "exec", kInstance, "--", "sh", "-c",
                                      "cat /sys/fs/cgroup/memory.max 2>/dev/null || "
                                      "cat /sys/fs/cgroup/memory/memory.limit_in_bytes"});
  // A failed exec returns its error text, so the caller's comparison fails and shows the reason
  // instead of an empty string.
  return read.status == 0 ? read.out : read.err;
}

// One instance goes through the whole test, so the order matters: each override is checked on top
// of the earlier ones, and the resets at the end undo them together.
TEST(CatalogInstallEndToEnd, InstallsRunningAndOverridesRestartIt) {
  DemoEngine engine;
  ProgramRun run = engine.run({"catalog", "list"});
  ASSERT_EQ(run.status, 0) << describe(run);
  for (const char* id : {"demo-hello", "demo-notes", "whoami"}) EXPECT_NE(run.out.find(id), std::string::npos) << run.out;

  // The install prints its phases, the port it chose and where the page is.
  run = engine.run({"catalog", "install", "demo-hello", "--random-port", "--var", "OWNER=e2e"});
  ASSERT_EQ(run.status, 0) << describe(run);
  // The plain literals are wrapped in std::string because a braced list in a range for needs all
  // its elements to be of one type.
  for (const std::string& line : {"Installing demo-hello as \"" + kInstance + "\"...", std::string("  Assigned web/8080/tcp -> "),
                                 std::string("Pulling demo.mirn.test/busybox:1..."),
                                 "Instance \"" + kInstance + "\" is running", std::string("Web UI: http://localhost:")}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << describe(run);
  }
  const std::string webPrefix = "Web UI: http://localhost:";
  const std::size_t portAt = run.out.find(webPrefix);
  ASSERT_NE(portAt, std::string::npos) << describe(run);
  // stoi stops at the first character that is not a digit, so "49160/" gives 49160. The assertion
  // before it matters: adding the prefix's length to npos would wrap round to a wrong offset.
  const int port = std::stoi(run.out.substr(portAt + webPrefix.size()));
  // The newline ends the match, so port 4916 would not pass for a printed 49160.
  EXPECT_NE(run.out.find("  Assigned web/8080/tcp -> " + std::to_string(port) + "\n"), std::string::npos) << run.out;
  // curl writes the status code on a line of its own after the body, which lets one request check
  // both the page and the 200.
  run = engine.curl({"-w", "\n%{http_code}", DemoEngine::url(port)});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.out.find("<h1>Hello, e2e!</h1>"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("\n200")) << run.out;

  // Every view shows it running.
  run = engine.run({"app", "list"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.out.find(kInstance), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("running"), std::string::npos) << run.out;
  run = engine.run({"-o", "json", "app", "list"});
  ASSERT_EQ(run.status, 0) << describe(run);
  for (const std::string& field : {"\"name\": \"" + kInstance + "\"", std::string("\"status\": \"running\""),
                                  "\"webURL\": \"http://localhost:" + std::to_string(port) + "/\""}) {
    EXPECT_NE(run.out.find(field), std::string::npos) << field << "\n" << run.out;
  }
  run = engine.run({"app", "ps"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.out.find(kInstance), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("web"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Running"), std::string::npos) << run.out;
  run = engine.run({"app", "info", kInstance});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.out.find("demo-hello"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Status:           Running\n"), std::string::npos) << run.out;

  // 8080 is the container's port, as in web/8080/tcp above; only the host's side moves.
  const int moved = freeLoopbackPort();
  run = engine.run({"app", "ports", "set", kInstance, "8080:" + std::to_string(moved), "-r"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(engine.page(moved).find("Hello, e2e!"), std::string::npos);
  EXPECT_EQ(engine.page(port), "");

  run = engine.run({"app", "env", "set", kInstance, "GREETING=Bonjour", "-r"});
  ASSERT_EQ(run.status, 0) << describe(run);
  // The owner given at install must survive an override of another variable.
  EXPECT_NE(engine.page(moved).find("Bonjour, e2e!"), std::string::npos);

  run = engine.run({"app", "resources", "set", kInstance, "256", "-r"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(engine.page(moved).find("Bonjour, e2e!"), std::string::npos);
  // 256 is taken as MiB: 256 * 1024 * 1024 = 268435456. The newline comes from the cgroup file.
  EXPECT_EQ(memoryLimit(engine), "268435456\n");

  run = engine.run({"-o", "json", "app", "env", "list", kInstance});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.out.find("Bonjour"), std::string::npos) << run.out;

  // The resets bring back the template's values: its port, greeting and
  // memory limit.
  for (const char* kind : {"ports", "env", "resources"}) {
    run = engine.run({"app", kind, "reset", kInstance, "-r"});
    ASSERT_EQ(run.status, 0) << kind << "\n" << describe(run);
  }
  // The ports reset goes back to 8084, not to the random port of the install, so 8084 must be free
  // on the host. The owner is still e2e after the env reset.
  EXPECT_NE(engine.page(8084).find("Hello, e2e!"), std::string::npos);
  EXPECT_EQ(engine.page(moved), "");
  // 134217728 is 128 MiB, half of the override.
  EXPECT_EQ(memoryLimit(engine), "134217728\n");
}

}  // namespace
}  // namespace mirn::testing
