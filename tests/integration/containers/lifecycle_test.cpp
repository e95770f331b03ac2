// Containers from creation to deletion, with crun and with runc.
#include <gtest/gtest.h>

#include "containers/container_support.h"
#include "runtime/errors.h"

namespace mirn::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ContainerTest;

// Runs each test once with crun and once with runc: GetParam() replaces the runtime in the base
// fixture's options and leaves the others, apart from the grace, as they are.
class LifecycleTest : public ContainerTest, public ::testing::WithParamInterface<OciRuntimeKind> {
 protected:
  LinuxRuntimeOptions options() override {
    auto options = ContainerTest::options();
    options.ociRuntime = GetParam();
    // Far beyond what a stop on TERM takes, so a stop that waits it out shows.
    options.stopGrace = 30s;
    return options;
  }
};

TEST_P(LifecycleTest, ServesHttpStopsOnTermAndLeavesNothing) {
  // `-f` keeps httpd in the foreground; otherwise the container's first process would end at once
  // and the container with it.
  auto web = boot("app-1-web", {"httpd", "-f", "-v", "-p", "80", "-h", "/www"});
  const auto interfaces = web.handle->networkInterfaces();
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].name, "eth0");
  EXPECT_TRUE(interfaces[0].ipv4Address.ends_with("/24")) << interfaces[0].ipv4Address;
  EXPECT_TRUE(interfaces[0].gateway.ends_with(".1"));
  EXPECT_EQ(testing::httpStatus(testing::addressOf(interfaces[0]), 80), 200);

  const auto started = std::chrono::steady_clock::now();
  web.handle->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the grace must not be waited out";
  // 143 is 128 + 15, the end by SIGTERM. A stop that had to resort to SIGKILL would give 128 + 9 =
  // 137.
  EXPECT_EQ(initExitCode("app-1-web"), 143);
  EXPECT_TRUE(web.out->waitClosed());
  EXPECT_TRUE(web.err->waitClosed());
  const std::string bootLog = bootLogText("app-1-web");
  EXPECT_NE(bootLog.find("create app-1-web as " + ContainerHost::ociIdFor("app-1-web") + " with " +
                         (GetParam() == OciRuntimeKind::crun ? "crun version" : "runc version")),
            std::string::npos)
      << bootLog;

  manager_->deleteContainer("app-1-web");
  expectNothingLeft("app-1-web");
  // Deleting twice is an error with a code of its own, not a silent success.
  try {
    manager_->deleteContainer("app-1-web");
    FAIL() << "a deleted container is unknown";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.code(), RuntimeErrorCode::notFound);
  }
}

// The names make the two runs readable in the test output, ending in "crun" and "runc" instead of
// 0 and 1.
INSTANTIATE_TEST_SUITE_P(Runtimes, LifecycleTest, ::testing::Values(OciRuntimeKind::crun, OciRuntimeKind::runc),
                         [](const auto& info) { return info.param == OciRuntimeKind::crun ? "crun" : "runc"; });

}  // namespace
}  // namespace mirn::runtime
