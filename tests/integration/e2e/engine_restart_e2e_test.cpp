// demo-notes across restarts: its web container starts once the store is
// healthy, and a stored note survives `app restart`, an engine that shut
// down leaving its containers and an engine that was killed.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/demo_engine.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

TEST(EngineRestartEndToEnd, NotesSurviveRestartsOfTheAppAndTheEngine) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  const int port = freeLoopbackPort();
  ProgramRun run =
      engine.run({"catalog", "install", "demo-notes", "--name", "notes", "-p", "8080:" + std::to_string(port)});
  ASSERT_EQ(run.status, 0) << describe(run);
  ASSERT_NE(run.out.find("Instance \"notes\" is running"), std::string::npos) << describe(run);

  // The form's POST stores the note and sends the client back to the list.
  run = engine.curl({"-L", "--data", "note=kept-note", DemoEngine::url(port)});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.out.find("<li>kept-note</li>"), std::string::npos) << run.out;

  run = engine.run({"app", "restart", "notes"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(engine.page(port).find("<li>kept-note</li>"), std::string::npos);

  struct Ending {
    const char* name;
    void (*end)(EngineHarness&);
  };
  const Ending endings[] = {
      {"Shutdown leaving the containers",
       [](EngineHarness& h) {
         const ProgramRun ended = h.run("mirn-launch", {"--shutdown", "--data-root", h.dataRoot().string()});
         EXPECT_EQ(ended.status, 0) << ended.err;
       }},
      {"SIGKILL", [](EngineHarness& h) { ::kill(h.enginePid(), SIGKILL); }},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    ending.end(harness);
    harness.waitForEngine();
    {
      const std::optional<std::string> failure = harness.launchAgain();
      ASSERT_FALSE(failure) << *failure;
    }

    // One instance, stopped, and nothing of the old engine's containers.
    run = engine.run({"-o", "json", "app", "list"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out.find("\"running\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"notes\""), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\"notes\""), run.out.rfind("\"notes\"")) << run.out;
    EXPECT_EQ(harness.ociContainers(), std::vector<std::string>{});

    run = engine.run({"app", "start", "notes"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_NE(engine.page(port).find("<li>kept-note</li>"), std::string::npos);
  }
}

}  // namespace
}  // namespace mirn::testing
