// A container that puts a link or a FIFO where its init file lies: the next
// boot of the app replaces it with the template's file and touches nothing
// outside the data root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/demo_engine.h"
#include "platform/file_contents.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

TEST(InitFileLinksEndToEnd, ARestartReplacesWhatTheContainerPutInTheInitFilesPlace) {
  DemoEngine engine;
  engine.installHello("hello", "Ada", freeLoopbackPort());
  const std::string styleSheet =
      readFileContents(fs::path(MIRN_DEMO_FOLDER) / "catalog" / "demo-hello" / "init-files" / "www" / "style.css");

  // A root-only file of the host, outside the data root.
  const fs::path secret = engine.harness().temporaryFolder() / "host-secret";
  std::ofstream(secret) << "host secret\n";
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);

  const struct {
    const char* name;
    std::string plant;
  } plantings[] = {
      {"a link to a host file", "rm /www/style.css && ln -s " + secret.string() + " /www/style.css"},
      {"a FIFO", "rm /www/style.css && mkfifo /www/style.css"},
  };
  for (const auto& planting : plantings) {
    SCOPED_TRACE(planting.name);
    ProgramRun run = engine.run({"app", "exec", "hello", "--", "sh", "-c", planting.plant});
    ASSERT_EQ(run.status, 0) << describe(run);

    run = engine.run({"app", "restart", "hello"});
    ASSERT_EQ(run.status, 0) << describe(run);

    EXPECT_EQ(readFileContents(secret), "host secret\n");
    EXPECT_EQ(fs::status(secret).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    run = engine.run({"app", "exec", "hello", "--", "sh", "-c",
                      "test -f /www/style.css && ! test -L /www/style.css && cat /www/style.css"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, styleSheet);
  }
}

}  // namespace
}  // namespace mirn::testing
