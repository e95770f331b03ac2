// Health checks inside a container, over the runtime's test double.
#include <gtest/gtest.h>

#include <signal.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coroutine_runner.h"
#include "engine/container_service/container_health_check_context.h"
#include "models/mirn_prefix.h"
#include "platform/file_contents.h"
#include "platform/uuid.h"
#include "platform/worker_pool.h"
#include "runtime/errors.h"
#include "runtime/testing/fake_images.h"
#include "runtime/testing/fake_runtime.h"

namespace mirn {
namespace {

using runtime::testing::ProcessScript;
using runtime::RuntimeError;
using runtime::RuntimeErrorCode;
using runtime::testing::ContainerCallKind;
using runtime::testing::FakeRuntime;
using Protocol = ExposedPort::TransportProtocol;

constexpr const char* kContainerId = "app-web";

// Each test gets a fresh fake runtime with one started container. A test scripts the next process,
// drives a check through run(), then looks up what the runtime recorded for the newest process id.
class ContainerHealthCheckContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check log lands in mirn.log in the data root, if that folder exists.
    std::filesystem::create_directories(MirnPrefix::root());
    auto manager = runtime_.createManager(nullptr, runtime_.createNetwork());
    container_ = manager->createContainer(
        kContainerId, runtime::testing::makeRecord("web:1"), runtime::Mount::block("/rootfs.ext4", "ext4", "/"), true,
        [](runtime::ContainerConfiguration& configuration) {
          // The entries are chosen for the merge test: FOOBAR shares a prefix with FOO, and FOO
          // appears twice, so a sloppy match on names would show.
          configuration.process.env = {"FOOBAR=kept", "PATH=/bin", "FOO=old", "FOO=second"};
        });
    container_->create();
    container_->start();
  }
  // Joining here lets calls already handed to the pool finish while the container and the runtime
  // they use still exist.
  void TearDown() override { pool_.join(); }

  // The callback keeps a pointer to the fixture and moves blocking calls onto pool_, so a context
  // must not outlive the test that made it.
  ContainerHealthCheckContext context(std::map<std::string, std::string> environment = {}) {
    return ContainerHealthCheckContext("192.168.64.2", container_, std::move(environment),
                                       [this](std::function<void()> call) { return runBlocking(pool_, std::move(call)); });
  }

  // Blocks until the coroutine has ended. That is why callers may pass a temporary context: it
  // lives until this call returns.
  HealthCheckCommandResult run(const ContainerHealthCheckContext& context, std::vector<std::string> command,
                               std::int64_t timeoutSeconds = 5) {
    return runner_.run(context.executeCommand(std::move(command), "web", timeoutSeconds));
  }

  // Scripts the next process the context runs.
  void scriptNext(std::function<void(ProcessScript&)> script) {
    // Must be set before the check runs. Scripts may capture locals by reference, as the process
    // runs within the same scope.
    runtime_.container(kContainerId).scriptExec = std::move(script);
  }

  // Empty while no process has been made, which the cancellation test relies on when it polls.
  std::string lastProcessId() const {
    const auto ids = runtime_.processIds();
    return ids.empty() ? "" : ids.back();
  }

  FakeRuntime runtime_;
  std::shared_ptr<runtime::ContainerHandle> container_;
  asio::thread_pool pool_{2};
  testing::CoroutineRunner runner_;
};

ExposedPort port(std::int64_t containerPort, Protocol protocol, std::optional<std::int64_t> hostPort = std::nullopt) {
  return ExposedPort{containerPort, hostPort, protocol, std::nullopt};
}

TEST_F(ContainerHealthCheckContextTest, HTTPChecksGoToTheFirstTCPPortOfTheContainer) {
  struct Case {
    const char* name;
    std::vector<ExposedPort> ports;
    std::optional<std::string> url;
  };
  // The order of the ports matters: with udp 53 ahead of tcp 8080 the result is still 8080. A
  // mapping of 80 to host port 18080 yields 80, because the URL uses the container's own address.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"tcp first", {port(8080, Protocol::tcp), port(53, Protocol::udp)}, "http://192.168.64.2:8080"},
      {"udp first", {port(53, Protocol::udp), port(8080, Protocol::tcp)}, "http://192.168.64.2:8080"},
      {"udp only", {port(53, Protocol::udp)}, std::nullopt},
      {"container port, not host port", {port(80, Protocol::tcp, 18080)}, "http://192.168.64.2:80"},
  };
  const auto checks = context();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checks.resolveHTTPBaseURL("web", c.ports), c.url);
  }
  // Without an address there is no URL, even with a TCP port. The empty callback is fine here,
  // since resolving a URL runs no command.
  const ContainerHealthCheckContext withoutAddress("", container_, {}, {});
  EXPECT_EQ(withoutAddress.resolveHTTPBaseURL("web", {port(80, Protocol::tcp)}), std::nullopt);
}

TEST_F(ContainerHealthCheckContextTest, ACommandPassesOnExitCodeZero) {
  struct Case {
    std::int32_t exitCode;
    bool passed;
    std::string output;
  };
  for (const auto& c : {Case{0, true, "exit code 0"}, Case{2, false, "exit code 2"}}) {
    SCOPED_TRACE(c.exitCode);
    scriptNext([&](ProcessScript& script) { script.exitCode = c.exitCode; });
    const auto result = run(context(), {"sh", "-c", "exit " + std::to_string(c.exitCode)});
    EXPECT_EQ(result.passed, c.passed);
    EXPECT_EQ(result.output, c.output);
    // Looked up after the run, for both exit codes: a check that fails must clean up its process
    // just as one that passes.
    const auto record = runtime_.processRecord(lastProcessId());
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->started);
    EXPECT_TRUE(record->removed);
  }
  // The log can hold lines of other tests too, so the checks search for whole lines instead of
  // comparing the file. The command appears as its arguments joined by spaces.
  const auto log = readFileContents(MirnPrefix::root() / "mirn.log");
  EXPECT_NE(log.find("[INFO] [HealthCheckRunner] Running command health check: sh -c exit 2\n"), std::string::npos);
  EXPECT_NE(log.find("[INFO] [HealthCheckRunner] Command health check 'sh -c exit 2': exit code 2, passed: false\n"),
            std::string::npos);
}

TEST_F(ContainerHealthCheckContextTest, TheProcessGetsTheCommandAndTheMergedEnvironment) {
  run(context({{"FOO", "new"}, {"NEW", "1"}, {"PATH", "/custom"}}), {"/bin/check", "--quick", "a b"});
  const auto id = lastProcessId();
  ASSERT_TRUE(id.starts_with("healthcheck-"));
  // Parsing the suffix and printing it again proves that the id is a UUID already in the form
  // text() gives.
  const auto uuid = Uuid::parse(id.substr(std::string("healthcheck-").size()));
  ASSERT_TRUE(uuid);
  EXPECT_EQ(id, "healthcheck-" + uuid->text());
  const auto record = runtime_.processRecord(id);
  EXPECT_EQ(record->configuration.args, (std::vector<std::string>{"/bin/check", "--quick", "a b"}));
  // PATH and the first FOO are replaced in place, the second FOO and FOOBAR stay as they were, and
  // NEW, which had no entry, goes to the end.
  EXPECT_EQ(record->configuration.env,
            (std::vector<std::string>{"FOOBAR=kept", "PATH=/custom", "FOO=new", "FOO=second", "NEW=1"}));
  EXPECT_FALSE(record->configuration.terminal);
}

TEST_F(ContainerHealthCheckContextTest, AnEmptyCommandPassesWithoutAProcess) {
  const auto result = run(context(), {});
  EXPECT_TRUE(result.passed);
  EXPECT_EQ(result.output, std::nullopt);
  // Shows that the pass comes from skipping the command, not from a process that happened to exit
  // with 0.
  EXPECT_EQ(runtime_.callCount(kContainerId, ContainerCallKind::exec), 0);
}

TEST_F(ContainerHealthCheckContextTest, AFailedRunLeavesNoProcessBehind) {
  const auto failure = [](const char* text) {
    return std::make_exception_ptr(RuntimeError(RuntimeErrorCode::internal, text));
  };
  struct Case {
    const char* name;
    std::function<void(ProcessScript&)> script;
    std::string output;
    // False only where the removal itself is scripted to fail.
    bool removed;
  };
  const std::vector<Case> cases = {
      {"wait that never ends", [](ProcessScript& s) { s.neverExits = true; }, "did not exit in time", true},
      {"start fails", [&](ProcessScript& s) { s.startFailure = failure("crun exec failed"); }, "crun exec failed", true},
      {"wait fails", [&](ProcessScript& s) { s.waitFailure = failure("wait failed"); }, "wait failed", true},
      {"removal after a time-out fails too",
       [&](ProcessScript& s) {
         // Two failures at once: the time-out is the one reported, and the later "busy" must not
         // hide it.
         s.neverExits = true;
         s.removeFailure = failure("busy");
       },
       "did not exit in time", false},
      {"removal fails after a clean exit", [&](ProcessScript& s) { s.removeFailure = failure("busy"); }, "busy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptNext(c.script);
    // A limit of 0 seconds lets the cases that never exit time out without a real wait. The other
    // cases must still report their own failure rather than a time-out.
    const auto result = run(context(), {"pg_isready"}, 0);
    EXPECT_FALSE(result.passed);
    ASSERT_TRUE(result.output);
    EXPECT_NE(result.output->find(c.output), std::string::npos) << *result.output;
    EXPECT_EQ(runtime_.processRecord(lastProcessId())->removed, c.removed);
  }

  // Set after the loop, whose cases need exec to work. Here creating the process fails, so there
  // is no record to check for removal.
  runtime_.container(kContainerId).execFailure = failure("container is not running");
  const auto result = run(context(), {"pg_isready"});
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(result.output, "container is not running");
  const auto log = readFileContents(MirnPrefix::root() / "mirn.log");
  EXPECT_NE(log.find("[ERROR] [HealthCheckRunner] Command health check 'pg_isready' failed: container is not running\n"),
            std::string::npos);
}

// A cancellation of the awaiting coroutine (the runner's, at a stop of the
// start) kills the check's process: the attempt ends at once, not at its
// time limit, and the process is removed.
TEST_F(ContainerHealthCheckContextTest, ACancelledAttemptKillsItsProcess) {
  scriptNext([](ProcessScript& s) { s.neverExits = true; });
  const ContainerHealthCheckContext checks = context();
  asio::cancellation_signal cancel;
  // Spawned with a future so that this thread stays free to cancel. The limit of 3600 seconds
  // rules out a time-out as the reason for the end, and checks and cancel are locals that outlive
  // the coroutine.
  auto attempt = asio::co_spawn(runner_.context(), checks.executeCommand({"pg_isready"}, "web", 3600),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  while (lastProcessId().empty() || !runtime_.processRecord(lastProcessId())->started) std::this_thread::yield();
  // A cancellation signal is not thread-safe, so it is emitted on the context that runs the
  // coroutine. The loop above has waited for the process to start, so there is something to kill.
  asio::post(runner_.context(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  // If the cancellation has no effect, the test fails after a minute and ends the process itself,
  // so that get() below need not wait out the hour.
  if (attempt.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the attempt waits for its time limit";
    runtime_.endProcess(lastProcessId(), 0);
  }
  const HealthCheckCommandResult result = attempt.get();
  EXPECT_FALSE(result.passed);
  // 137 is 128 plus 9, the number of SIGKILL: the result comes from the killed process, not from a
  // time-out message.
  EXPECT_EQ(result.output, "exit code 137");
  const auto record = runtime_.processRecord(lastProcessId());
  // Exactly one signal, with no gentler one sent first.
  EXPECT_EQ(record->signals, std::vector<int>{SIGKILL});
  EXPECT_TRUE(record->removed);
}

}  // namespace
}  // namespace mirn
