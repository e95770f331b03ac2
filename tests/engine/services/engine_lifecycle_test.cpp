// Starting, stopping and removing instances through the service, and what
// depends on running containers: the running count of Ping, Shutdown with
// stop_containers, and a start whose client leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine_service_fixture.h"
#include "log_capture.h"
#include "runtime/errors.h"
#include "unary_calls.h"

namespace mirn::testing {
namespace {

using runtime::testing::ContainerCallKind;
using wire::testing::eventually;

// Works through the engine's own calls: states are read from a fresh listing and the running count
// from Ping, so the checks see what a client would see.
class EngineLifecycleTest : public EngineServiceTest {
 protected:
  AppInstance startPair(const std::string& id) { return call(client().startInstance(id)); }
  InstanceState stateOf(const std::string& id) {
    for (const AppInstance& instance : call(client().listInstances())) {
      if (instance.id == id) return instance.state;
    }
    // An unknown id fails the test without ending it, and the error state returned below matches
    // none of the states the tests ask for.
    ADD_FAILURE() << "no instance " << id;
    return InstanceState::error;
  }
  int runningCount() { return unary(*stub, &Stub::Ping, v1::PingRequest()).response.running_instances(); }
};

// Creating an instance does not count it. Only the start raises the number, and the stop lowers it
// again.
TEST_F(EngineLifecycleTest, PingCountsTheRunningInstances) {
  createPair("a");
  createPair("b");
  EXPECT_EQ(runningCount(), 0);
  startPair("a");
  EXPECT_EQ(runningCount(), 1);
  call(client().stopInstance("a"));
  EXPECT_EQ(runningCount(), 0);
}

TEST_F(EngineLifecycleTest, StartStopAndRemoveAnswerAndLogTheirRequests) {
  const LogCapture log;
  createPair("i1");
  const AppInstance started = startPair("i1");
  EXPECT_EQ(started.state, InstanceState::running);
  EXPECT_TRUE(log.waitFor("info software.quorvantic.Mirn.ContainerEngine/EngineService: StartInstance request: i1"));

  const AppInstance stopped = call(client().stopInstance("i1"));
  EXPECT_EQ(stopped.state, InstanceState::stopped);
  EXPECT_TRUE(log.waitFor("info software.quorvantic.Mirn.ContainerEngine/EngineService: StopInstance request: i1"));

  call(client().removeInstance("i1", true));
  EXPECT_TRUE(call(client().listInstances()).empty());
  EXPECT_TRUE(log.waitFor("info software.quorvantic.Mirn.ContainerEngine/EngineService: "
                          "RemoveInstance request: i1, removeData: true"));
  // The capture covers the whole sequence, so a failure logged by any of its steps would show
  // here.
  EXPECT_FALSE(contains(log.contents(), " failed: ")) << log.contents();
}

TEST_F(EngineLifecycleTest, ExecRunsInARunningContainer) {
  createPair("i1");
  startPair("i1");
  // The script stands in for the command: the double supplies both outputs and the exit code. A
  // code other than 0 is still a result and not a failed call.
  fakeRuntime->container("i1-web").scriptExec = [](runtime::testing::ProcessScript& script) {
    script.stdoutBytes = "out";
    script.stderrBytes = "err";
    script.exitCode = 3;
  };
  const ExecResult result = call(client().execCommand("i1", "web", {"ls", "-la"}));
  EXPECT_EQ(result, (ExecResult{3, "out", "err"}));
}

// Stops every instance that is not stopped before the reply, goes on past a
// failing stop, then has the runtime remove what is left, once; the reply
// names the stop that failed, and the engine ends all the same.
TEST_F(EngineLifecycleTest, ShutdownWithStoppingStopsEveryInstanceBeforeTheReplyThenRemovesTheRest) {
  // The three cases: a runs and its stop fails, b runs and stops normally, c is never started.
  for (const char* id : {"a", "b", "c"}) createPair(id);
  startPair("a");
  startPair("b");
  fakeRuntime->container("a-web").stopFailure =
      std::make_exception_ptr(runtime::RuntimeError(runtime::RuntimeErrorCode::internal, "stuck"));
  // Begins after the setup, so the lines awaited below can only come from the shutdown.
  const LogCapture log;
  v1::ShutdownRequest request;
  request.set_stop_containers(true);
  const auto answer = unary(*stub, &Stub::Shutdown, request);
  EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(answer.status.error_message(),
            "Not everything of the containers was removed: a: Failed to stop container Pair a: stuck");

  // At least one, since the test leaves open how often a stop is tried. What matters is that a's
  // failure did not keep b's containers from being stopped.
  EXPECT_GE(fakeRuntime->callCount("a-web", ContainerCallKind::stop), 1);
  EXPECT_GE(fakeRuntime->callCount("b-web", ContainerCallKind::stop), 1);
  EXPECT_GE(fakeRuntime->callCount("b-db", ContainerCallKind::stop), 1);
  // An instance that was never started gets no stop request.
  EXPECT_EQ(fakeRuntime->callCount("c-web", ContainerCallKind::stop), 0);
  // The engine still answers after its Shutdown reply, as this listing shows.
  EXPECT_EQ(stateOf("b"), InstanceState::stopped);
  EXPECT_EQ(fakeRuntime->deleteAllCalls(), 1);
  EXPECT_TRUE(log.waitFor("Shutdown RPC request, stopContainers: true"));
  EXPECT_TRUE(log.waitFor("Shutdown requested, stopContainers: true"));
  EXPECT_TRUE(log.waitFor("error software.quorvantic.Mirn.ContainerEngine/EngineService: Shutdown: failed to stop a: "));
  // The reply is already here while the exit has not happened yet.
  EXPECT_EQ(exitCalls, 0);

  ASSERT_TRUE(advanceUntilExit());
  EXPECT_EQ(exitCalls, 1);
  // The failed stop is reported in the reply alone. The exit status is still 0.
  EXPECT_EQ(exitStatus, 0);
}

// A start whose client leaves while the boot is held runs to its end.
TEST_F(EngineLifecycleTest, AStartWhoseClientLeavesStillBringsTheInstanceUp) {
  createPair("i1");
  // Closed before the call, so the start is certain to be held at this container and the client
  // can leave in the middle of it.
  fakeRuntime->container("i1-db").startGate.close();
  v1::StartInstanceRequest request;
  request.set_instance_id("i1");
  // The first function makes the blocking call, the second returns once the start is held at the
  // gate. The call is cancelled after that, so the cancellation meets an operation under way.
  const grpc::Status status = cancelledOnceParked(
      [&](grpc::ClientContext& context) {
        v1::StartInstanceResponse response;
        return stub->StartInstance(&context, request, &response);
      },
      [&] { fakeRuntime->container("i1-db").startGate.waitUntilParked(); });
  // The client's side ends while the gate is still closed, so the response carries no result and
  // the outcome must be read from the listing.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);

  fakeRuntime->container("i1-db").startGate.open();
  // Polls, because no call is left whose answer would tell when the start is complete.
  EXPECT_TRUE(eventually([&] { return stateOf("i1") == InstanceState::running; }));
}

}  // namespace
}  // namespace mirn::testing
