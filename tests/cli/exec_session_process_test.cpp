/*
 * Tests exec sessions with input or a terminal, where the tool hands its descriptors to a process
 * and stays until that process ends. Tests without a terminal run the tool directly or through a
 * shell; the others run it inside tmux, type keys and read the screen. Many wrap the tool in a
 * recording shell command that notes the state of standard input before and after, so they can
 * prove it was left as found. The descriptor server must be started before the tool, except where
 * its absence is the case tested.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

#include "process_fixture.h"

namespace mirn::cli::testing {
namespace {

using mirn::testing::CreatedProcess;

// A file that can't be opened gives an empty string, not an error, so callers must check for
// emptiness where it matters.
std::string contents(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Interactive sessions against the fake engine's descriptor server, which
// runs each command as a host process on the descriptors the tool hands over.
class ExecSession : public MirnProcess {
 public:
  // A session that names no container gets `db`, the first by name, though `web` is listed first.
  ExecSession() {
    scriptInstances({sampleInstance(kWebId, "web", InstanceState::running,
                                    {{"web", ContainerState::running}, {"db", ContainerState::running}})});
  }

  // Runs `command` in sh, recording the terminal settings and the flags of
  // fd 0's open file description before and after it, and keeping its status.
  std::string recorded(const std::string& command) const {
    // `$1` is `before` or `after`. Without a terminal `stty` fails and leaves an empty file.
    // `grep` reads its own fd 0, which it inherits from the shell, so it sees the same open file
    // description as the tool; a flag such as non-blocking, set by the tool and left on, would
    // show there.
    const std::string record =
        "stty -g 2>/dev/null > " + root_ + "/stty.$1; grep flags /proc/self/fdinfo/0 > " + root_ + "/flags.$1";
    // The status is saved at once because the second recording overwrites `$?`. The subshell at
    // the end gives it back without ending the surrounding shell.
    return "record() { " + record + "; }; record before; " + command + "; status=$?; record after; (exit $status)";
  }

  void expectStandardInputAsBefore() const {
    // Two missing recordings would compare equal, so the first must hold something. The terminal
    // settings may be empty on both sides when there is no terminal.
    EXPECT_NE(contents(root_ + "/flags.before"), "");
    EXPECT_EQ(contents(root_ + "/flags.after"), contents(root_ + "/flags.before"));
    EXPECT_EQ(contents(root_ + "/stty.after"), contents(root_ + "/stty.before"));
  }

  // Like the other lookups of a single record, this falls back to an empty one, so a missing
  // process fails the checks without a crash.
  CreatedProcess onlyCreated() const {
    const auto created = engine_->serveProcesses().created();
    EXPECT_EQ(created.size(), 1u);
    return created.empty() ? CreatedProcess{} : created.front();
  }
};

// More than a pipe buffer each way, and bytes of every value.
std::string largeInput() {
  std::string text;
  // 7 and 256 share no factor, so any 256 neighbouring values of `i` give each byte once. This
  // includes zero bytes, line ends and Ctrl-C's 3, which must pass as plain data.
  for (int i = 0; i < 300000; ++i) text += static_cast<char>(i * 7 % 256);
  return text;
}

struct InputCase {
  std::string name;
  // Where the wrapped command's fd 0 comes from; the test's input is a file.
  std::string shape;
  // Made by the test that sends it: every process of this program builds
  // all cases' values at its start.
  std::string (*input)();
};

class ExecSessionInput : public ExecSession, public ::testing::WithParamInterface<InputCase> {};

TEST_P(ExecSessionInput, EveryByteArrivesAndEndOfInputEndsTheProcess) {
  engine_->serveProcesses();
  std::string input = GetParam().input();
  std::string shape = GetParam().shape;
  const std::string command = recorded(mirnCommand({"app", "exec", "-i", "web", "--", "cat"}));
  const std::size_t at = shape.find("COMMAND");
  // 7 is the length of the placeholder, which each shape must contain.
  shape.replace(at, 7, command);
  const auto result = runProgram({"sh", "-c", shape}, environment(), input);
  EXPECT_EQ(result.status, 0) << result.err;
  // With /dev/null as its input the command never sees what the test sends, so nothing may come
  // out.
  const std::string expected = GetParam().shape.find("/dev/null") == std::string::npos ? input : "";
  EXPECT_EQ(result.out.size(), expected.size());
  // A plain truth check keeps a failure from printing 300000 raw bytes.
  EXPECT_TRUE(result.out == expected);
  expectStandardInputAsBefore();
  const auto created = onlyCreated();
  EXPECT_FALSE(created.request.terminal);
  // Input, output and error each have a descriptor of their own; with a terminal there are two,
  // since the terminal merges output and error.
  EXPECT_EQ(created.descriptorCount, 3u);
  EXPECT_EQ(created.request.instanceId, kWebId);
  EXPECT_EQ(created.request.containerName, "db");
  EXPECT_EQ(created.request.command, std::vector<std::string>{"cat"});
  EXPECT_EQ(engine_->callCount("ResizeProcess"), 0u);
  // The creating connection lasts until the start is answered, no longer.
  EXPECT_EQ(created.connectedAtStart, true);
  EXPECT_EQ(created.connectedAtWait, false);
}

// The sources differ in how they signal the end: a file runs out, a pipe ends when `cat` closes
// it, and /dev/null is at its end from the start.
INSTANTIATE_TEST_SUITE_P(Sources, ExecSessionInput,
                         ::testing::Values(InputCase{"File", "COMMAND", largeInput},
                                           InputCase{"Pipe", "cat | { COMMAND; }", largeInput},
                                           InputCase{"DevNull", "{ COMMAND; } < /dev/null",
                                                     [] { return std::string("ignored"); }}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ExecSession, WithoutATerminalBothStreamsStaySeparateAndTheStatusIsTheProcesss) {
  engine_->serveProcesses();
  const auto result =
      mirn({"app", "exec", "-i", "--container", "web", "web", "sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err\n");
  EXPECT_EQ(onlyCreated().request.containerName, "web");
}

TEST_F(ExecSession, ATerminalWithStdoutRedirectedSendsTwoDescriptorsAndNoSize) {
  engine_->serveProcesses();
  const auto result = mirn({"app", "exec", "-t", "web", "--", "sh", "-c", "echo hi; exit 4"});
  EXPECT_EQ(result.status, 4);
  // The process writes through a terminal of its own, which turns each line feed into a carriage
  // return and a line feed.
  EXPECT_EQ(result.out, "hi\r\n");
  // Its input is none of its business.
  EXPECT_EQ(result.err, "");
  const auto created = onlyCreated();
  EXPECT_TRUE(created.request.terminal);
  EXPECT_EQ(created.descriptorCount, 2u);
  // Standard output is no terminal here, and no size is sent.
  EXPECT_EQ(engine_->callCount("ResizeProcess"), 0u);
}

TEST_F(ExecSession, InATerminalKeysSizeAndCtrlCReachTheProcess) {
  auto& processes = engine_->serveProcesses();
  TmuxSession terminal(root_, recorded(mirnCommand({"app", "exec", "-it", "web", "sh"})));
  terminal.typeLine("echo typed-$((6*7))");
  // The echo of the typed line shows the sum unsolved, so `typed-42` can come only from the shell
  // that ran it. The other waits with sums work the same way.
  ASSERT_TRUE(terminal.waitFor("typed-42")) << terminal.screen();
  terminal.typeLine("stty size");
  // `stty` prints rows before columns, while the sizes the engine records put columns first: `40
  // 160` here is the pair 160, 40 below.
  ASSERT_TRUE(terminal.waitFor("40 160")) << terminal.screen();

  terminal.resize(100, 30);
  // The first size is sent for the start and the second for the change. Waiting for both keeps the
  // next `stty` from reading the old size.
  ASSERT_TRUE(wire::testing::eventually([&] { return processes.appliedSizes().size() == 2; }));
  EXPECT_EQ(processes.appliedSizes().back(), (std::pair<unsigned, unsigned>{100, 30}));
  terminal.typeLine("stty size");
  ASSERT_TRUE(terminal.waitFor("30 100")) << terminal.screen();

  // Raw mode passes Ctrl-C on as a byte; the process's own terminal turns it
  // into its interrupt.
  terminal.typeLine(
      "sh -c 'trap \"echo caught-\\$((6*7)); exit 5\" INT; echo armed-$((2*3)); while :; do sleep 1; done'");
  // The trap is set before this is printed; an earlier Ctrl-C could end the inner shell without
  // its message.
  ASSERT_TRUE(terminal.waitFor("armed-6")) << terminal.screen();
  terminal.press("C-c");
  ASSERT_TRUE(terminal.waitFor("caught-42")) << terminal.screen();

  terminal.typeLine("exit 7");
  ASSERT_TRUE(terminal.waitFor("[exit 7]")) << terminal.screen();
  // The interrupt travelled as an input byte, so no separate signal request may appear.
  EXPECT_EQ(engine_->callCount("KillProcess"), 0u);
  const auto created = onlyCreated();
  EXPECT_TRUE(created.request.terminal);
  EXPECT_EQ(created.descriptorCount, 2u);
  EXPECT_EQ(processes.appliedSizes().front(), (std::pair<unsigned, unsigned>{160, 40}));
  expectStandardInputAsBefore();
}

TEST_F(ExecSession, InteractiveWithoutATerminalTurnsCtrlCIntoAKill) {
  engine_->serveProcesses();
  // The surrounding shell survives the terminal's interrupt, as a user's
  // shell would.
  TmuxSession terminal(root_, "trap : INT; " + recorded(mirnCommand({"app", "exec", "-i", "web", "--", "sh", "-c",
                                                                     "read line; echo got-$line; exec cat"})));
  terminal.typeLine("x");
  // Shows that the process runs and gets input before Ctrl-C is pressed.
  ASSERT_TRUE(terminal.waitFor("got-x")) << terminal.screen();
  terminal.press("C-c");
  // 130 is 128 plus 2, the number of SIGINT, which is how a process ended by that signal is
  // reported.
  ASSERT_TRUE(terminal.waitFor("[exit 130]")) << terminal.screen();
  const auto kills = engine_->requests<v1::KillProcessRequest>("KillProcess");
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills.front().signal(), 2);
  EXPECT_EQ(kills.front().process_id(), "process-1");
  expectStandardInputAsBefore();
}

TEST_F(ExecSession, ATerminalWithoutInputPassesCtrlCOnAndLeavesTheTerminalCooked) {
  engine_->serveProcesses();
  // The outer shell traps the interrupt with a command that does nothing instead of ignoring it:
  // an ignored signal would stay ignored in the tool, while a trapped one returns to its default
  // there.
  TmuxSession terminal(
      root_, "trap : INT; " + recorded(mirnCommand({"app", "exec", "-t", "web", "--", "sh", "-c",
                                                    "trap 'echo caught-$((6*7)); exit 4' INT; echo ready-$((2*3)); "
                                                    "while :; do sleep 0.1; done"})));
  ASSERT_TRUE(terminal.waitFor("ready-6")) << terminal.screen();
  terminal.press("C-c");
  // The echoed "^C" shows the terminal still cooked.
  ASSERT_TRUE(terminal.waitFor("^C")) << terminal.screen();
  // A shell runs its trap only after the current foreground command ends, so the process sleeps in
  // steps of 0.1 seconds to answer soon.
  ASSERT_TRUE(terminal.waitFor("caught-42")) << terminal.screen();
  ASSERT_TRUE(terminal.waitFor("[exit 4]")) << terminal.screen();
  const auto kills = engine_->requests<v1::KillProcessRequest>("KillProcess");
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills.front().signal(), 2);
  expectStandardInputAsBefore();
}

struct SessionFailureCase {
  std::string name;
  // When false, no descriptor server is started and the connection itself must fail.
  bool serve;
  std::string message;
};

class ExecSessionFailure : public ExecSession, public ::testing::WithParamInterface<SessionFailureCase> {};

TEST_P(ExecSessionFailure, EndsWithStatusOneAndTheTerminalRestored) {
  if (GetParam().serve) engine_->serveProcesses().refuse("container not found");
  TmuxSession terminal(root_, recorded(mirnCommand({"app", "exec", "-it", "--container", "nope", "web", "sh"})));
  ASSERT_TRUE(terminal.waitFor("[exit 1]")) << terminal.screen();
  EXPECT_NE(terminal.screen().find("Error: " + GetParam().message), std::string::npos) << terminal.screen();
  // The server's reason for refusing doesn't reach the user, who sees the tool's general message.
  EXPECT_EQ(terminal.screen().find("container not found"), std::string::npos);
  // Creating the process failed, so starting it must not be tried.
  EXPECT_EQ(engine_->callCount("StartProcess"), 0u);
  expectStandardInputAsBefore();
}

INSTANTIATE_TEST_SUITE_P(Failures, ExecSessionFailure,
                         ::testing::Values(SessionFailureCase{"ErrorReply", true, "Invalid response from server"},
                                           SessionFailureCase{"NoDescriptorServer", false, "Connect failed: "}),
                         [](const auto& info) { return info.param.name; });

struct EndingSignalCase {
  std::string name;
  std::vector<std::string> arguments;
  int signal;
  // Without a terminal that would hang up, the tool passes the signal on.
  bool passedOn = false;
};

class ExecSessionEndingSignal : public ExecSession, public ::testing::WithParamInterface<EndingSignalCase> {};

TEST_P(ExecSessionEndingSignal, RestoresTheTerminalAndEndsAsTheSignalWould) {
  engine_->serveProcesses();
  // The tool's pid, written before the shell becomes it; no core file for
  // SIGQUIT.
  const std::string pidFile = root_ + "/tool.pid";
  // `exec` replaces the shell but keeps its pid, so the number written is the tool's. The tool's
  // command line follows as arguments, which `$0` and `$@` pick up.
  const std::string asTool = "sh -c 'echo $$ > " + pidFile + "; exec \"$0\" \"$@\"' ";
  TmuxSession terminal(root_, "ulimit -c 0; " + recorded(asTool + mirnCommand(GetParam().arguments)));
  terminal.typeLine("echo raw-$((6*7))");
  // An answer from the process means that the pid file has been written and the session is under
  // way before the signal is sent.
  ASSERT_TRUE(terminal.waitFor("raw-42")) << terminal.screen();
  const pid_t tool = std::stoi(contents(pidFile));
  ASSERT_EQ(::kill(tool, GetParam().signal), 0);
  // A shell reports a process ended by a signal as 128 plus its number: 143 for SIGTERM, 129 for
  // SIGHUP and 131 for SIGQUIT.
  ASSERT_TRUE(terminal.waitFor("[exit " + std::to_string(128 + GetParam().signal) + "]")) << terminal.screen();
  expectStandardInputAsBefore();
  const auto kills = engine_->requests<v1::KillProcessRequest>("KillProcess");
  // In a session with a terminal the tool sends no signal request; in the `-i` cases exactly one
  // must carry the same signal.
  if (!GetParam().passedOn) {
    EXPECT_TRUE(kills.empty());
    return;
  }
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills.front().signal(), GetParam().signal);
  EXPECT_EQ(kills.front().process_id(), "process-1");
}

// `app shell` is held to the same endings as `exec -it`.
INSTANTIATE_TEST_SUITE_P(
    Signals, ExecSessionEndingSignal,
    ::testing::Values(EndingSignalCase{"ExecTerm", {"app", "exec", "-it", "web", "sh"}, SIGTERM},
                      EndingSignalCase{"ExecHangUp", {"app", "exec", "-it", "web", "sh"}, SIGHUP},
                      EndingSignalCase{"ExecQuit", {"app", "exec", "-it", "web", "sh"}, SIGQUIT},
                      EndingSignalCase{"ShellTerm", {"app", "shell", "web", "--shell", "/bin/sh"}, SIGTERM},
                      EndingSignalCase{"ShellHangUp", {"app", "shell", "web", "--shell", "/bin/sh"}, SIGHUP},
                      EndingSignalCase{"InputTerm", {"app", "exec", "-i", "web", "--", "sh"}, SIGTERM, true},
                      EndingSignalCase{"InputHangUp", {"app", "exec", "-i", "web", "--", "sh"}, SIGHUP, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ExecSession, AFailingStartEndsWithStatusOne) {
  engine_->serveProcesses();
  // Creating the process works here and only the start is refused, which is a later step than the
  // failures above.
  scriptError("StartProcess", grpc::StatusCode::INTERNAL, "no runtime");
  const auto result = mirn({"app", "exec", "-i", "web", "--", "cat"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("no runtime"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace mirn::cli::testing
