/*
 * Runs the tool's `app shell` command as a real process against a scripted engine and checks which
 * shell it starts, in which container, and what status comes back. A test scripts the answers to
 * Exec first, then runs the tool, then reads the requests and sessions that the engine recorded.
 * Shells are looked for by probing fixed paths in order with `-c "exit 0"`; a given shell or a
 * stopped instance must cause no probe at all. The last test drives the tool inside tmux, because
 * raw mode and window size need a real terminal.
 */
#include <gtest/gtest.h>

#include "process_fixture.h"

namespace mirn::cli::testing {
namespace {

// The order is part of what is tested: the detection cases expect a prefix of this list, and the
// test without a working shell expects all of it.
const std::vector<std::string> kCandidates{"/bin/zsh",  "/usr/bin/zsh",  "/usr/bin/fish", "/bin/fish",
                                           "/bin/bash", "/usr/bin/bash", "/bin/ash",      "/bin/dash",
                                           "/bin/ksh",  "/usr/bin/ksh",  "/bin/sh"};

// The probe ran and ended with `code`. The output text is there so that a test can tell whether it
// leaks into the tool's own output.
Answer exitsWith(int code) {
  v1::ExecResponse response;
  response.set_exit_code(code);
  response.set_stdout("probe output");
  return Answer{.messages = {message(response)}};
}

// The call itself fails, unlike a probe that ends with a nonzero code; the tool must take both as
// a miss and go on to the next path.
Answer fails() { return Answer{.error = wire::RpcError(grpc::StatusCode::INTERNAL, "no such file")}; }

class ShellCommand : public MirnProcess {
 public:
  ShellCommand() {
    // Without `--container` the tests expect `db` to be used, although `web` is listed first.
    scriptInstances({sampleInstance(kWebId, "web", InstanceState::running,
                                    {{"web", ContainerState::running}, {"db", ContainerState::running}}),
                     sampleInstance("c3d4", "old", InstanceState::stopped, {{"app", ContainerState::stopped}})});
    engine_->serveProcesses();
  }

  // The probed paths in order, each checked for its command and container.
  std::vector<std::string> probes(const std::string &container) const {
    std::vector<std::string> paths;
    for (const auto &request : engine_->requests<v1::ExecRequest>("Exec")) {
      EXPECT_EQ(request.instance_id(), kWebId);
      EXPECT_EQ(request.container_name(), container);
      EXPECT_EQ(request.command_size(), 3);
      // A failed EXPECT does not stop the loop, so a command of another length is skipped before
      // items 1 and 2 are read from it.
      if (request.command_size() != 3) continue;
      EXPECT_EQ(request.command(1), "-c");
      EXPECT_EQ(request.command(2), "exit 0");
      paths.push_back(request.command(0));
    }
    return paths;
  }

  // The command of the one session, which ran without a terminal: its input
  // was none.
  std::vector<std::string> startedCommand() const {
    const auto created = engine_->serveProcesses().created();
    EXPECT_EQ(created.size(), 1u);
    // front() needs an element, and ASSERT cannot be used in a function that returns a value.
    if (created.empty()) return {};
    EXPECT_FALSE(created.front().request.terminal);
    EXPECT_EQ(created.front().descriptorCount, 3u);
    return created.front().request.command;
  }
};

// The answers serve the probes in order, so the final exitsWith(0) must stand at the place `shell`
// has in kCandidates: the fifth answer goes with /bin/bash, the eleventh with /bin/sh.
struct DetectionCase {
  std::string name;
  std::vector<Answer> probeAnswers;
  std::string shell;
};

class ShellDetection : public ShellCommand, public ::testing::WithParamInterface<DetectionCase> {};

TEST_P(ShellDetection, TheFirstWorkingCandidateRunsAlone) {
  engine_->script("Exec", GetParam().probeAnswers);
  // Not a terminal: the shell reads its commands from the file.
  const auto result = mirn({"app", "shell", "web"}, "exit 3\n");
  // No scripted probe ends with 3, so this status can come only from the `exit 3` in the input.
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_EQ(result.out.find("probe output"), std::string::npos);
  const auto probed = probes("db");
  // The index plus one is the number of probes expected: /bin/bash has index 4, so the first five
  // paths. The shell has to be in kCandidates, or the range below would run past its end.
  const auto count = std::find(kCandidates.begin(), kCandidates.end(), GetParam().shell) - kCandidates.begin() + 1;
  EXPECT_EQ(probed, std::vector<std::string>(kCandidates.begin(), kCandidates.begin() + count));
  EXPECT_EQ(startedCommand(), std::vector<std::string>{GetParam().shell});
}

INSTANTIATE_TEST_SUITE_P(Probes, ShellDetection,
                         ::testing::Values(DetectionCase{"BashAfterFourMisses",
                                                         {fails(), exitsWith(1), fails(), exitsWith(127), exitsWith(0)},
                                                         "/bin/bash"},
                                           DetectionCase{"ShAsTheLast",
                                                         {fails(), exitsWith(1), fails(), fails(), fails(), fails(),
                                                          fails(), fails(), fails(), exitsWith(2), exitsWith(0)},
                                                         "/bin/sh"}),
                         [](const auto &info) { return info.param.name; });

TEST_F(ShellCommand, NoWorkingShellNamesTheContainerAndTheInstance) {
  // Two answers are scripted for eleven expected probes, so the test also relies on the engine's
  // later answers counting as misses.
  engine_->script("Exec", {fails(), exitsWith(1)});
  // The name is typed in capitals while the message says 'web': the lookup ignores case and the
  // error shows the instance's own name.
  const auto result = mirn({"app", "shell", "WEB", "--container", "web"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "Error: No shell found in container 'web' of instance "
            "'web'. Use 'mirn app exec' to run commands "
            "directly.\n");
  EXPECT_EQ(probes("web"), kCandidates);
  EXPECT_TRUE(engine_->serveProcesses().created().empty());
}

TEST_F(ShellCommand, AGivenShellIsNotProbed) {
  const auto result = mirn({"app", "shell", "--shell", "/bin/sh", "web"}, "exit 4\n");
  EXPECT_EQ(result.status, 4) << result.err;
  EXPECT_EQ(result.err, "mirn: the input is not a terminal: running without one\n");
  EXPECT_EQ(engine_->callCount("Exec"), 0u);
  EXPECT_EQ(startedCommand(), std::vector<std::string>{"/bin/sh"});
}

TEST_F(ShellCommand, AStoppedInstanceIsNotProbed) {
  const auto result = mirn({"app", "shell", "old"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: Instance 'old' is not running.\n");
  EXPECT_EQ(engine_->callCount("Exec"), 0u);
}

TEST_F(ShellCommand, InATerminalTheShellRunsRawAndItsStatusIsTheTools) {
  // The tool's status is saved at once because the second stty would overwrite `$?`; the closing
  // subshell then makes it the status of the whole line.
  TmuxSession terminal(root_, "stty -g > " + root_ + "/stty.before; " +
                                  mirnCommand({"app", "shell", "web", "--shell", "/bin/sh"}) +
                                  "; status=$?; stty -g > " + root_ + "/stty.after; (exit $status)");
  // The typed text does not contain 42, so the terminal's echo of it cannot satisfy the wait.
  terminal.typeLine("echo $((6*7))");
  ASSERT_TRUE(terminal.waitFor("42")) << terminal.screen();
  terminal.typeLine("exit 3");
  // This mark shows that the whole line has ended, so stty.after is complete when it is compared
  // below.
  ASSERT_TRUE(terminal.waitFor("[exit 3]")) << terminal.screen();
  const auto requests = engine_->requests<v1::ResizeProcessRequest>("ResizeProcess");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.front().width(), 160u);
  EXPECT_EQ(requests.front().height(), 40u);
  // Equal texts mean that the tool undid its raw mode before it ended.
  EXPECT_EQ(runProgram({"cat", root_ + "/stty.after"}).out, runProgram({"cat", root_ + "/stty.before"}).out);
}

}  // namespace
}  // namespace mirn::cli::testing
