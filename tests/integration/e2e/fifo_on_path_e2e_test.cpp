// Containers that put a FIFO where their command is looked for first (the
// demo image's PATH starts with /usr/local/bin): their restarts end as usual,
// and with as many of them as the engine has runtime threads, another app
// still starts.
#include <gtest/gtest.h>

#include <string>

#include "e2e/demo_engine.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

TEST(FifoOnPathEndToEnd, RestartsOverAFifoOnThePathEndAndAnotherAppStillStarts) {
  DemoEngine engine;
  const std::string names[] = {"fifo-1", "fifo-2", "fifo-3", "fifo-4"};
  for (const std::string& name : names) {
    engine.installHello(name, "Ada", freeLoopbackPort());
    const ProgramRun planted =
        engine.run({"app", "exec", name, "--", "sh", "-c", "mkdir -p /usr/local/bin && mkfifo /usr/local/bin/sh"});
    ASSERT_EQ(planted.status, 0) << describe(planted);
  }
  // Each command run is killed after 60 seconds: a boot stuck on the FIFO
  // fails here.
  for (const std::string& name : names) {
    const ProgramRun restarted = engine.run({"app", "restart", name});
    EXPECT_EQ(restarted.status, 0) << name << ": " << describe(restarted);
  }
  engine.installHello("fifth", "Ada", freeLoopbackPort());
}

}  // namespace
}  // namespace mirn::testing
