// Stopping containers in every state, with a grace of 2 seconds, and their
// teardown.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "containers/container_support.h"
#include "platform/unique_fd.h"
#include "runtime/errors.h"
#include "runtime/linux/mount_table.h"

namespace mirn::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ContainerTest;

class StopTest : public ContainerTest {
 protected:
  // Waits until the boot log records the init's exit.
  std::optional<int> awaitExit(const std::string& name) {
    for (int attempt = 0; attempt < 500 && !initExitCode(name); ++attempt) std::this_thread::sleep_for(20ms);
    return initExitCode(name);
  }
};

TEST_F(StopTest, AProcessIgnoringTermIsKilledAfterTheGrace) {
  auto stubborn = boot("stubborn", {"sh", "-c", "trap '' TERM; echo ready; while true; do sleep 1; done"});
  ASSERT_TRUE(stubborn.out->waitFor("ready"));
  const auto started = std::chrono::steady_clock::now();
  stubborn.handle->stop();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(initExitCode("stubborn"), 137);
  manager_->deleteContainer("stubborn");
  expectNothingLeft("stubborn");
}

class PatientStopTest : public StopTest {
 protected:
  LinuxRuntimeOptions options() override {
    auto options = StopTest::options();
    // Far beyond what a kill takes, so a stop that waits it out shows.
    options.stopGrace = 30s;
    return options;
  }
};

TEST_F(PatientStopTest, ACreatedContainerIsKilledAtOnce) {
  auto idle = create("idle", {"sleep", "100"});
  idle.handle->create();
  const auto started = std::chrono::steady_clock::now();
  idle.handle->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(initExitCode("idle"), 137);
  manager_->deleteContainer("idle");
  expectNothingLeft("idle");
}

TEST_F(StopTest, AnExitedContainerNeedsNothing) {
  auto done = boot("done", {"sh", "-c", "echo bye; exit 3"});
  EXPECT_EQ(awaitExit("done"), 3);
  EXPECT_TRUE(done.out->waitFor("bye"));
  done.handle->stop();
  EXPECT_EQ(initExitCode("done"), 3);
  // A container that never got created stops without trouble too.
  auto never = create("never", {"true"});
  never.handle->stop();
  manager_->deleteContainer("done");
  manager_->deleteContainer("never");
  expectNothingLeft("done");
  expectNothingLeft("never");
}

TEST_F(StopTest, AMissingExecutableFailsTheCreationAndLeavesNothing) {
  try {
    create("missing", {"no-such-program", "--flag"});
    FAIL() << "the creation must fail";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.code(), RuntimeErrorCode::invalidArgument);
    EXPECT_STREQ(error.what(), "executable file not found in $PATH: no-such-program");
  }
  expectNothingLeft("missing");
  EXPECT_THROW(manager_->deleteContainer("missing"), RuntimeError);
  // The same key can be created afterwards.
  auto retry = create("missing", {"true"});
  manager_->deleteContainer("missing");
  expectNothingLeft("missing");
}

TEST_F(StopTest, AFailedCreateReportsTheRuntimesWordsOutsideTheContainerLog) {
  auto broken = create("broken", {"true"}, [this](ContainerConfiguration& configuration) {
    configuration.mounts.push_back(Mount::bind((dataRoot_ / "no-such-folder").string(), "/data", false));
  });
  try {
    broken.handle->create();
    FAIL() << "the runtime must refuse a mount of a missing folder";
  } catch (const RuntimeError& error) {
    EXPECT_NE(std::string(error.what()).find("no-such-folder"), std::string::npos) << error.what();
  }
  EXPECT_NE(bootLogText("broken").find("no-such-folder"), std::string::npos);
  broken.handle->stop();
  manager_->deleteContainer("broken");
  EXPECT_TRUE(broken.err->waitClosed());
  EXPECT_EQ(broken.err->text(), "");
  EXPECT_EQ(broken.out->text(), "");
  expectNothingLeft("broken");
}

// A process outside the container holding its output pipes (the test,
// through /proc) holds the teardown back only a short while after the
// container's end: what the container wrote reaches its writers, and they
// are closed.
TEST_F(StopTest, AnOutputPipeHeldOutsideTheContainerHoldsItsTeardownOnlyShortly) {
  auto held = boot("held", {"sh", "-c", "echo out; echo err >&2; exec sleep 1000"});
  ASSERT_TRUE(held.out->waitFor("out"));
  ASSERT_TRUE(held.err->waitFor("err"));
  const std::string init = std::to_string(
      std::stoi(readTextFile(runtime_->host().bundleFor(ContainerHost::ociIdFor("held")) + "/init.pid")));
  UniqueFd out(::open(("/proc/" + init + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC));
  UniqueFd err(::open(("/proc/" + init + "/fd/2").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(out.valid() && err.valid());
  held.handle->stop();
  auto deleted = std::async(std::launch::async, [this] { manager_->deleteContainer("held"); });
  // Ten times above the short while, on a loaded machine.
  const bool ended = deleted.wait_for(30s) == std::future_status::ready;
  // A teardown that waits for the holder ends with it: the test never hangs.
  out.reset();
  err.reset();
  EXPECT_TRUE(ended) << "the teardown waits for the holder of the pipes";
  deleted.get();
  EXPECT_TRUE(held.out->closed());
  EXPECT_TRUE(held.err->closed());
  EXPECT_EQ(held.out->text(), "out\n");
  EXPECT_EQ(held.err->text(), "err\n");
  expectNothingLeft("held");
}

TEST_F(StopTest, InvalidCpuCountsAreRefused) {
  for (const double cpus : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    try {
      create("cpus", {"true"}, [cpus](ContainerConfiguration& configuration) { configuration.cpus = cpus; });
      FAIL() << cpus;
    } catch (const RuntimeError& error) {
      EXPECT_EQ(error.code(), RuntimeErrorCode::invalidArgument) << cpus;
    }
    expectNothingLeft("cpus");
  }
}

}  // namespace
}  // namespace mirn::runtime
