// A registry's error text with escape sequences and a line break, through
// the real engine and the real `mirn`: the tool's output and the engine log
// show it as text, and the engine still installs, starts and stops a
// healthy app afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/demo_engine.h"
#include "platform/json_coding.h"
#include "registry/hostile_registry.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

std::string fileText(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(HostileRegistryEndToEnd, ARegistrysTextReachesTheTerminalAndTheLogAsText) {
  const std::string forged = "2026-01-01T00:00:00.000Z info software.quorvantic.Mirn/ContainerService: forged";
  const std::string answer = writeJson(Json{
      {"errors", Json::array({{{"code", "DENIED\x1b]0;owned\x07\x1b[2J"},
                               {"message", "no\r\n" + forged + "\n\x1b[32mInstance \"x\" is running\x1b[0m"}}})}});
  HostileRegistry registry([&](const HttpRequest& request, HostileConnection& connection) {
    if (request.target == "/v2/") return connection.answer(200, "{}");
    connection.answer(400, answer);
  });
  DemoEngine engine;
  ProgramRun run = engine.run({"system", "config", "mirror", "set", "demo.mirn.test", "http://" + registry.host()});
  ASSERT_EQ(run.status, 0) << describe(run);

  run = engine.run({"catalog", "install", "demo-hello", "--name", "Hostile", "--random-port", "--var", "OWNER=e2e"});
  EXPECT_NE(run.status, 0) << describe(run);
  const std::string shown = run.out + run.err;
  EXPECT_NE(shown.find("HTTP 400"), std::string::npos) << describe(run);
  EXPECT_NE(shown.find("owned"), std::string::npos) << describe(run);
  EXPECT_EQ(shown.find_first_of("\x1b\x07\r"), std::string::npos) << describe(run);
  EXPECT_EQ(shown.find("\n" + forged), std::string::npos) << describe(run);
  EXPECT_EQ(shown.find("\nInstance \"x\""), std::string::npos) << describe(run);

  ASSERT_TRUE(engine.harness().engineLogShows("HTTP 400"));
  const std::string log = fileText(engine.harness().engineLog());
  EXPECT_EQ(log.find_first_of("\x1b\x07\r"), std::string::npos);
  EXPECT_EQ(log.find("\n" + forged), std::string::npos);

  // The engine still installs, starts and stops a healthy app.
  run = engine.run({"system", "config", "mirror", "set", "demo.mirn.test", "http://" + demoRegistryHost()});
  ASSERT_EQ(run.status, 0) << describe(run);
  engine.installHello("Healthy", "e2e", freeLoopbackPort());
  run = engine.run({"app", "stop", "Healthy"});
  EXPECT_EQ(run.status, 0) << describe(run);
  run = engine.run({"app", "start", "Healthy"});
  EXPECT_EQ(run.status, 0) << describe(run);
  run = engine.run({"app", "list"});
  EXPECT_NE(run.out.find("Healthy"), std::string::npos) << describe(run);
}

}  // namespace
}  // namespace mirn::testing
