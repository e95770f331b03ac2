/*
 * Checks the RPCs that start, wait for, resize and kill a process, against a runtime double. The
 * registry joins the two sides: a test puts a process into it directly, and the RPCs then find it
 * by id. Exit codes and failures are scripted on the double before the process is registered.
 * Start, resize, kill and a failed wait leave the entry in place, and a successful wait takes it
 * out. What reached the runtime is read afterwards from the double's record.
 */
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/services/process_registry.h"
#include "engine_service_fixture.h"
#include "log_capture.h"
#include "runtime/errors.h"
#include "unary_calls.h"

namespace mirn::testing {
namespace {

// The helpers return the bare status so that tests can check failures as well as successes. Only
// wait() also hands back the response, for its exit code.
class EngineProcessMethodsTest : public EngineServiceTest {
 protected:
  // A process of the runtime double, made in a container of its own and
  // registered under `id`, as the descriptor-passing server would.
  void registerProcess(const std::string& id) {
    // The container is made once and kept, so further processes of the same test run in it too.
    if (!container_) {
      const auto manager = fakeRuntime->createManager(images, fakeRuntime->createNetwork());
      container_ = manager->createContainer("c1", runtime::testing::makeRecord("busybox:1.35"), runtime::Mount{},
                                            false, {});
    }
    // The id goes to the registry and to exec() alike, so the double's script and record for a
    // process are found under the id the RPCs use.
    runner.run(engine->processRegistry()->add(id, container_->exec(id, {})));
  }
  bool registered(const std::string& id) { return runner.run(engine->processRegistry()->get(id)) != nullptr; }

  grpc::Status start(const std::string& id) {
    v1::StartProcessRequest request;
    request.set_process_id(id);
    return unary(*stub, &Stub::StartProcess, request).status;
  }
  // Blocks until the call is answered, so a process that never exits by itself must be killed or
  // ended first.
  Answer<v1::WaitProcessResponse> wait(const std::string& id) {
    v1::WaitProcessRequest request;
    request.set_process_id(id);
    return unary(*stub, &Stub::WaitProcess, request);
  }
  grpc::Status resize(const std::string& id, std::uint32_t width, std::uint32_t height) {
    v1::ResizeProcessRequest request;
    request.set_process_id(id);
    request.set_width(width);
    request.set_height(height);
    return unary(*stub, &Stub::ResizeProcess, request).status;
  }
  grpc::Status kill(const std::string& id, int signal) {
    v1::KillProcessRequest request;
    request.set_process_id(id);
    request.set_signal(signal);
    return unary(*stub, &Stub::KillProcess, request).status;
  }

  // Wraps the text in the runtime's own error type, for the failure slots of the double.
  static std::exception_ptr failure(const std::string& text) {
    return std::make_exception_ptr(runtime::RuntimeError(runtime::RuntimeErrorCode::internal, text));
  }

 private:
  std::shared_ptr<runtime::ContainerHandle> container_;
};

TEST_F(EngineProcessMethodsTest, AnUnknownProcessIsNotFoundOnEveryMethodAndOnlyTheRequestIsLogged) {
  const LogCapture log;
  // A braced list is evaluated from left to right, so the four calls run one after the other in
  // this order.
  const std::vector<std::pair<std::string, grpc::Status>> answers{
      {"StartProcess", start("P-1")},
      {"WaitProcess", wait("P-1").status},
      {"ResizeProcess", resize("P-1", 80, 24)},
      {"KillProcess", kill("P-1", 2)},
  };
  std::string expectedLog;
  for (const auto& [method, status] : answers) {
    SCOPED_TRACE(method);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "Process 'P-1' not found");
    // The request is logged even though the lookup fails. The failure itself goes to the caller
    // only.
    EXPECT_TRUE(log.waitFor("debug software.quorvantic.Mirn.ContainerEngine/EngineService: " + method + " request: P-1"));
  }
  EXPECT_EQ(log.contents().find("error"), std::string::npos) << log.contents();
}

TEST_F(EngineProcessMethodsTest, StartResizeAndKillKeepTheProcessAndASuccessfulWaitRemovesIt) {
  // Keeps the process alive through the resize, so that only the kill further down ends it.
  fakeRuntime->process("P-1").neverExits = true;
  registerProcess("P-1");
  ASSERT_TRUE(start("P-1").ok());
  // Started: its creator's departure no longer withdraws it.
  EXPECT_EQ(runner.run(engine->processRegistry()->withdraw("P-1")), nullptr);
  EXPECT_TRUE(registered("P-1"));
  // 70000 is more than 16 bits hold. Cut to 16 bits it would become 4464, so the 65535 recorded
  // below shows a clamp and not a wrap.
  ASSERT_TRUE(resize("P-1", 70000, 24).ok());
  EXPECT_TRUE(registered("P-1"));
  ASSERT_TRUE(kill("P-1", 2).ok());
  EXPECT_TRUE(registered("P-1"));

  const auto waited = wait("P-1");
  ASSERT_TRUE(waited.status.ok()) << waited.status.error_message();
  // The usual code for a process ended by a signal: 128 plus the signal number, here 128 + 2.
  EXPECT_EQ(waited.response.exit_code(), 130);
  EXPECT_FALSE(registered("P-1"));
  // The exit code is handed out once. A second wait finds no entry under the id.
  EXPECT_EQ(wait("P-1").status.error_code(), grpc::StatusCode::NOT_FOUND);

  // The double keeps its record after the registry has dropped the process, so what was done to it
  // can still be checked.
  const auto record = fakeRuntime->processRecord("P-1");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->started);
  EXPECT_TRUE(record->removed);
  // The terminal size is clamped to what a terminal can have.
  EXPECT_EQ(record->sizes, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{65535, 24}}));
  EXPECT_EQ(record->signals, std::vector<int>{2});
}

TEST_F(EngineProcessMethodsTest, WaitAnswersTheProcessesExitCode) {
  fakeRuntime->process("P-1").exitCode = 7;
  registerProcess("P-1");
  ASSERT_TRUE(start("P-1").ok());
  const auto waited = wait("P-1");
  ASSERT_TRUE(waited.status.ok()) << waited.status.error_message();
  EXPECT_EQ(waited.response.exit_code(), 7);
}

// A failing wait or release keeps the process, under the wait's prefix.
TEST_F(EngineProcessMethodsTest, AFailedWaitOrReleaseKeepsTheProcessRegistered) {
  // The first process fails in the wait itself, the second only when it is released after its end.
  // Both must look the same to the caller apart from the text.
  fakeRuntime->process("P-wait").waitFailure = failure("wait broke");
  fakeRuntime->process("P-release").removeFailure = failure("release broke");
  for (const auto& [id, text] : {std::pair{"P-wait", "wait broke"}, std::pair{"P-release", "release broke"}}) {
    SCOPED_TRACE(id);
    // A new capture for each case, so a line logged for one cannot affect the other.
    const LogCapture log;
    registerProcess(id);
    ASSERT_TRUE(start(id).ok());
    const auto waited = wait(id);
    EXPECT_EQ(waited.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(waited.status.error_message(), std::string("Failed to wait for process: ") + text);
    // The entry stays, so the id can still be used after the failure.
    EXPECT_TRUE(registered(id));
    EXPECT_EQ(log.contents().find("error"), std::string::npos) << log.contents();
  }
}

TEST_F(EngineProcessMethodsTest, AFailedProcessOperationIsInternalWithItsPrefixAndNotLogged) {
  // The process registers normally, and the failure appears only when the start reaches it.
  fakeRuntime->process("P-1").startFailure = failure("no such file");
  registerProcess("P-1");
  const LogCapture log;
  const grpc::Status status = start("P-1");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "Failed to start process: no such file");
  EXPECT_TRUE(registered("P-1"));
  EXPECT_EQ(log.contents().find("error"), std::string::npos) << log.contents();
  // Not started: its creator's departure still withdraws it.
  EXPECT_NE(runner.run(engine->processRegistry()->withdraw("P-1")), nullptr);
}

// A started process is released once it ends, whether or not a wait comes;
// a later wait answers its exit code and takes it out.
TEST_F(EngineProcessMethodsTest, AProcessThatEndsWhileNobodyWaitsIsReleasedAndALaterWaitAnswersItsCode) {
  // The end is triggered by endProcess() below, so the state before it can be checked without a
  // race.
  fakeRuntime->process("P-1").neverExits = true;
  registerProcess("P-1");
  ASSERT_TRUE(start("P-1").ok());
  EXPECT_FALSE(fakeRuntime->processRecord("P-1")->removed);

  fakeRuntime->endProcess("P-1", 5);
  // Polled, because the release follows the process's end on its own and no call reports it.
  ASSERT_TRUE(wire::testing::eventually([&] { return fakeRuntime->processRecord("P-1")->removed; }));
  EXPECT_TRUE(registered("P-1"));
  // What stays takes a kill as done; the runtime's process is not asked.
  ASSERT_TRUE(kill("P-1", 15).ok());

  const auto waited = wait("P-1");
  ASSERT_TRUE(waited.status.ok()) << waited.status.error_message();
  EXPECT_EQ(waited.response.exit_code(), 5);
  EXPECT_FALSE(registered("P-1"));
  const auto record = fakeRuntime->processRecord("P-1");
  // The later wait answers from what was kept and does not release the process a second time.
  EXPECT_EQ(record->removeCalls, 1);
  // Signal 15 was answered with success above, but it never reached the runtime's process.
  EXPECT_TRUE(record->signals.empty());
}

}  // namespace
}  // namespace mirn::testing
