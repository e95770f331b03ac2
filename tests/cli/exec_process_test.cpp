/*
 * Runs the real tool's `app exec` without `-i` or `-t` against a fake engine and checks output,
 * exit status and the request sent. The fixture lists the instances, a test scripts the single
 * answer to `Exec`, and the tool then runs as a process of its own. Refused command lines and
 * instances must end before any `Exec` call is made.
 */
#include <gtest/gtest.h>

#include "process_fixture.h"

namespace mirn::cli::testing {
namespace {

class ExecCommand : public MirnProcess {
 public:
  // One instance for each path: `web` runs with two containers listed out of name order, `old` is
  // stopped, and `bare` runs but has no containers.
  ExecCommand() {
    scriptInstances({sampleInstance(kWebId, "web", InstanceState::running,
                                    {{"web", ContainerState::running}, {"db", ContainerState::running}}),
                     sampleInstance("c3d4", "old", InstanceState::stopped, {{"app", ContainerState::stopped}}),
                     sampleInstance("e5f6", "bare", InstanceState::running)});
  }

  void scriptExec(int code, const std::string& out, const std::string& err) {
    v1::ExecResponse response;
    response.set_exit_code(code);
    response.set_stdout(out);
    response.set_stderr(err);
    engine_->script("Exec", {Answer{.messages = {message(response)}}});
  }

  // Returns an empty request when none was made, so the caller's checks fail one by one instead of
  // reading the front of an empty vector.
  v1::ExecRequest onlyRequest() const {
    const auto requests = engine_->requests<v1::ExecRequest>("Exec");
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? v1::ExecRequest() : requests.front();
  }
};

TEST_F(ExecCommand, WritesBothStreamsAndExitsWithTheCode) {
  scriptExec(3, "a", "b");
  const auto result = mirn({"app", "exec", "web", "--", "ls", "-la"});
  EXPECT_EQ(result.out, "a");
  EXPECT_EQ(result.err, "b");
  EXPECT_EQ(result.status, 3);
  const auto request = onlyRequest();
  EXPECT_EQ(request.instance_id(), kWebId);
  EXPECT_EQ(request.container_name(), "db");  // the first name in order
  EXPECT_EQ(std::vector<std::string>(request.command().begin(), request.command().end()),
            (std::vector<std::string>{"ls", "-la"}));
}

// `nope` is no container of `web`; the name still reaches the engine as given.
TEST_F(ExecCommand, SeparatorsAreDroppedAndTheContainerPassesUnchecked) {
  scriptExec(0, "", "");
  const auto result = mirn({"app", "exec", "--container=nope", "web", "ls", "--", "--", "x"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  const auto request = onlyRequest();
  EXPECT_EQ(request.container_name(), "nope");
  EXPECT_EQ(std::vector<std::string>(request.command().begin(), request.command().end()),
            (std::vector<std::string>{"ls", "x"}));
}

TEST_F(ExecCommand, ExitStatusKeepsTheCodesLowByte) {
  // A process's exit status holds eight bits: -1 becomes 255, and 256 becomes 0, which looks like
  // success.
  for (const auto& [code, status] : std::vector<std::pair<int, int>>{{-1, 255}, {256, 0}, {7, 7}}) {
    scriptExec(code, "", "");
    EXPECT_EQ(mirn({"app", "exec", "web", "true"}).status, status) << code;
  }
}

TEST_F(ExecCommand, Refusals) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string errStart;
  };
  // Mistakes in the command line end with 64 and the usage text; an instance that can't run the
  // command ends with 1 and the error alone.
  const std::vector<Case> cases{
      {{"app", "exec", "web", "--"}, 64,
       "Error: No command specified. Usage: mirn app exec <instance> -- <command>\nUsage: mirn app exec"},
      {{"app", "exec", "-it"}, 64, "Error: instance is required\nUsage: mirn app exec"},
      {{"app", "exec", "old", "ls"}, 1, "Error: Instance 'old' is not running.\n"},
      {{"app", "exec", "bare", "ls"}, 1, "Error: Instance 'bare' has no containers.\n"},
  };
  for (const auto& [arguments, status, errStart] : cases) {
    const auto result = mirn(arguments);
    EXPECT_EQ(result.status, status) << arguments.back();
    // Searching backwards from position 0 can match only at the start, so this compares a prefix
    // and leaves the rest of the usage text open.
    EXPECT_EQ(result.err.rfind(errStart, 0), 0u) << result.err;
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(engine_->callCount("Exec"), 0u);
}

TEST_F(ExecCommand, FailingCallPrintsNoOutput) {
  scriptError("Exec", grpc::StatusCode::INTERNAL, "Failed to exec: gone");
  const auto result = mirn({"app", "exec", "web", "ls"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: internalError: \"Failed to exec: gone\"\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(ExecCommand, HelpIsCLI11s) {
  const auto result = mirn({"app", "exec", "web", "-h"});
  EXPECT_EQ(result.status, 0);
  // The `-h` after the instance is exec's own and isn't sent on as a command.
  EXPECT_EQ(result.out.rfind("Execute a command in a running container.\n", 0), 0u) << result.out;
}

}  // namespace
}  // namespace mirn::cli::testing
