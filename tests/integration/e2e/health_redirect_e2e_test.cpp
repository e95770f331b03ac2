// Where an app's health check may go: a container that answers its check
// with a redirect to the host's own loopback never gets the engine to send
// anything there, and its check passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/demo_engine.h"
#include "logic/loopback_http_responder.h"
#include "runtime/linux/mount_table.h"

namespace mirn::testing {
namespace {

TEST(HealthRedirectEndToEnd, ARedirectToTheHostsLoopbackIsNotFollowed) {
  // Listens on the loopback of the engine's network namespace, which no
  // container reaches.
  const LoopbackHttpResponder hostOnly([](const std::string&) { return HttpReply{200}; });
  DemoEngine engine({}, {std::filesystem::path(MIRN_E2E_CATALOG)});
  const ProgramRun installed = engine.run({"catalog", "install", "redirect-check", "--name", "redirect",
                                           "--random-port", "--var", "TARGET=" + hostOnly.url("/from-the-container")});
  ASSERT_EQ(installed.status, 0) << describe(installed);
  EXPECT_NE(installed.out.find("Instance \"redirect\" is running"), std::string::npos) << describe(installed);
  EXPECT_EQ(hostOnly.paths(), std::vector<std::string>{});
  const std::string log = runtime::readTextFile(engine.harness().engineLog().string());
  EXPECT_NE(log.find("Health check redirected to another host; not followed"), std::string::npos) << log;
}

}  // namespace
}  // namespace mirn::testing
