// How an interactive session ends when what surrounds it does not: an input
// that ends or never does, a user's interrupt, a reader that takes nothing of
// its output, a standard input that other tools share.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/unique_fd.h"
#include "poll_return_hold.h"
#include "process_fixture.h"
#include "process_state.h"

namespace mirn::cli::testing {
namespace {

using mirn::testing::catchesSignal;

std::string fileText(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Sessions against the fake engine's descriptor server, which runs each
// command as a host process on the descriptors the tool hands over. Each
// script runs in the background; what it leaves running is ended with the
// test.
class SessionEnds : public MirnProcess {
 public:
  SessionEnds() {
    scriptInstances({sampleInstance(kWebId, "web", InstanceState::running, {{"web", ContainerState::running}})});
    engine_->serveProcesses();
  }

  ~SessionEnds() override {
    for (const char* name : {"reader.pid", "process.pid", "tool.pid"}) {
      const std::string pid = fileText(root_ + "/" + name);
      if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
  }

  void startInBackground(const std::string& script) const {
    const auto started = runProgram({"sh", "-c", "(" + script + ") </dev/null >/dev/null 2>&1 &"}, environment());
    ASSERT_EQ(started.status, 0) << started.err;
  }

  bool exists(const std::string& name) const { return std::filesystem::exists(root_ + "/" + name); }

  // A shell command that notes its shell's pid in `name`, whole: the file
  // appears only once the pid is in it, so a test that sees the file can read it.
  std::string notingPid(const std::string& name) const {
    const std::string path = root_ + "/" + name;
    return "echo $$ > " + path + ".new; mv " + path + ".new " + path;
  }

  // A shell command that notes the last command's status in "status", whole.
  std::string notingStatus() const {
    return "echo $? > " + root_ + "/status.new; mv " + root_ + "/status.new " + root_ + "/status";
  }

  // Runs `command` (the tool's, quoted for the shell) as a shell that noted
  // its pid in tool.pid.
  std::string asTool(const std::string& command) const {
    return "sh -c '" + notingPid("tool.pid") + "; exec \"$0\" \"$@\"' " + command;
  }

  // Starts the tool in the background with `input` as its fd 0, noting its
  // pid in tool.pid and its status in the file "status".
  void startToolInBackground(const std::vector<std::string>& arguments, const std::string& input) const {
    startInBackground("{ " + asTool(mirnCommand(arguments)) + " " + input + "; " + notingStatus() + "; }");
  }

  // The tool's pid once it watches for Ctrl-C.
  std::string toolWatchingInterrupts() const {
    if (!wire::testing::eventually([&] { return exists("tool.pid"); })) return "";
    const std::string tool = std::to_string(std::stoi(fileText(root_ + "/tool.pid")));
    if (!wire::testing::eventually([&] { return catchesSignal(std::stoi(tool), SIGINT); })) return "";
    return tool;
  }
};

struct InputEndCase {
  std::string name;
  // The shell's command around the tool, TOOL standing for it and ROOT for
  // the test's folder; its own input is a file that holds "data" and a line
  // end.
  std::string shape;
  // ROOT stands for the test's folder here too.
  std::vector<std::string> arguments;
  // The output, whole: the process's own, nothing the tool or a terminal
  // added.
  std::string out;
  int status = 0;
  // A file the process makes in the test's folder, if any.
  std::string made;
};

void PrintTo(const InputEndCase& c, std::ostream* out) { *out << c.name; }

std::string withRoot(std::string text, const std::string& root) {
  for (std::size_t at = text.find("ROOT"); at != std::string::npos; at = text.find("ROOT", at + root.size())) {
    text.replace(at, 4, root);
  }
  return text;
}

class SessionEndsWithItsInput : public SessionEnds, public ::testing::WithParamInterface<InputEndCase> {};

// An input that is no terminal reaches the process through a pipe, as with
// -i alone: the process reads exactly its bytes, then their end, and the
// session ends with the process's own status. No byte typed into a terminal
// could end the input faithfully: what the terminal makes of Ctrl-D depends
// on its mode when the process reads.
TEST_P(SessionEndsWithItsInput, TheProcessReadsExactlyTheInputThenItsEnd) {
  std::string shape = withRoot(GetParam().shape, root_);
  std::vector<std::string> arguments;
  for (const auto& argument : GetParam().arguments) arguments.push_back(withRoot(argument, root_));
  shape.replace(shape.find("TOOL"), 4, mirnCommand(arguments));
  const auto result = runProgram({"timeout", "20", "sh", "-c", shape}, environment(), "data\n");
  EXPECT_EQ(result.status, GetParam().status) << result.err;
  EXPECT_EQ(result.out, GetParam().out);
  EXPECT_EQ(result.err, "mirn: the input is not a terminal: running without one\n");
  if (!GetParam().made.empty()) {
    EXPECT_TRUE(exists(GetParam().made)) << "the process made no " << GetParam().made;
  }
  const auto created = engine_->serveProcesses().created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_FALSE(created.front().request.terminal);
  EXPECT_EQ(created.front().descriptorCount, 3u);
  EXPECT_EQ(engine_->callCount("ResizeProcess"), 0u);
}

const std::vector<std::string> kTerminalCat{"app", "exec", "-i", "-t", "web", "--", "cat"};
const std::vector<std::string> kLineEditingShell{"app", "exec", "-i", "-t", "web", "--", "busybox", "sh"};
// A reader that turns its terminal raw, where no byte means the end of the
// input, and then notes that it did.
const std::vector<std::string> kRawReader{"app", "exec", "-i", "-t", "web", "--", "sh", "-c",
                                          "stty raw -echo 2>/dev/null; touch ROOT/raw; timeout 5 cat | od -An -c"};

INSTANTIATE_TEST_SUITE_P(
    Inputs, SessionEndsWithItsInput,
    ::testing::Values(InputEndCase{"Pipe", "cat | TOOL", kTerminalCat, "data\n"},
                      InputEndCase{"PipeWithoutLineEnd", "printf data | TOOL", kTerminalCat, "data"},
                      InputEndCase{"File", "TOOL", kTerminalCat, "data\n"},
                      InputEndCase{"DevNull", "TOOL </dev/null", kTerminalCat, ""},
                      InputEndCase{"ShellFromDevNull", "TOOL </dev/null", {"app", "shell", "web", "--shell", "/bin/sh"}, ""},
                      InputEndCase{"ShellReadingAScript",
                                   "echo 'echo ran-$((6*7))' | TOOL",
                                   {"app", "exec", "-i", "-t", "web", "--", "sh"},
                                   "ran-42\n"},
                      InputEndCase{"LineEditingShellFromDevNull", "TOOL </dev/null", kLineEditingShell, ""},
                      InputEndCase{"RawReaderOfALine", "printf 'abc\\n' | TOOL", kRawReader, "   a   b   c  \\n\n"},
                      InputEndCase{"RawReaderOfALineCutShort", "printf abc | TOOL", kRawReader, "   a   b   c\n"},
                      InputEndCase{"RawReaderOfALineThatComesLate",
                                   "{ until [ -e ROOT/raw ]; do sleep 0.01; done; printf 'abc\\n'; } | TOOL",
                                   kRawReader,
                                   "   a   b   c  \\n\n"},
                      InputEndCase{"LineEditingShellRunsALineCutShort",
                                   "printf 'echo hi; exit 4' | TOOL",
                                   kLineEditingShell,
                                   "hi\n",
                                   4},
                      InputEndCase{"LineEditingShellMakesAFileOnALineCutShort",
                                   "printf 'touch ROOT/made' | TOOL",
                                   kLineEditingShell,
                                   "",
                                   0,
                                   "made"},
                      // busybox named sh is its line-editing shell.
                      InputEndCase{"ShellCommandExitsOnALineCutShort",
                                   "ln -s \"$(command -v busybox)\" ROOT/sh && printf 'exit 4' | TOOL",
                                   {"app", "shell", "web", "--shell", "ROOT/sh"},
                                   "",
                                   4}),
    [](const auto& info) { return info.param.name; });

// A terminal of the tool's own is raw: its keys, Ctrl-D included, reach the
// process as typed, and its input goes on after one.
TEST_F(SessionEnds, ATerminalsCtrlDReachesTheProcessAsTyped) {
  TmuxSession terminal(root_, mirnCommand({"app", "exec", "-i", "-t", "web", "--", "sh", "-c",
                                           "echo ready-$((2*3)); cat; echo cat-ended-$((6*7)); read line; "
                                           "echo read-$line; exit 3"}));
  ASSERT_TRUE(terminal.waitFor("ready-6")) << terminal.screen();
  terminal.typeLine("data");
  ASSERT_TRUE(terminal.waitFor("data\ndata")) << terminal.screen();
  terminal.endInput();
  ASSERT_TRUE(terminal.waitFor("cat-ended-42")) << terminal.screen();
  terminal.typeLine("more");
  ASSERT_TRUE(terminal.waitFor("read-more")) << terminal.screen();
  ASSERT_TRUE(terminal.waitFor("[exit 3]")) << terminal.screen();
  EXPECT_EQ(terminal.screen().find("not a terminal"), std::string::npos) << terminal.screen();
}

// A Ctrl-D typed at a line-editing shell's prompt ends the shell.
TEST_F(SessionEnds, ATerminalsCtrlDAtAPromptEndsAShell) {
  TmuxSession terminal(root_, mirnCommand(kLineEditingShell));
  terminal.typeLine("echo typed-$((6*7))");
  ASSERT_TRUE(terminal.waitFor("typed-42")) << terminal.screen();
  terminal.endInput();
  ASSERT_TRUE(terminal.waitFor("[exit 0]")) << terminal.screen();
}

struct InterruptCase {
  std::string name;
  std::vector<std::string> flags;
  // The process's command.
  std::string process;
  // SIGINTs sent to the tool, each once the one before was passed on.
  int interrupts;
};

void PrintTo(const InterruptCase& c, std::ostream* out) { *out << c.name; }

class SessionEndsOnAPassedInterrupt : public SessionEnds, public ::testing::WithParamInterface<InterruptCase> {};

// Outside raw mode Ctrl-C reaches the tool as SIGINT, whose input (a FIFO
// that never ends) cannot end the session: the interrupt is passed on, and a
// process that does not end on it ends the tool by a second one or after a
// grace.
TEST_P(SessionEndsOnAPassedInterrupt, EndsTheToolWith130) {
  const std::string input = root_ + "/input";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  std::vector<std::string> arguments{"app", "exec"};
  arguments.insert(arguments.end(), GetParam().flags.begin(), GetParam().flags.end());
  arguments.insert(arguments.end(), {"web", "--", "sh", "-c",
                                     notingPid("process.pid") + "; " + GetParam().process});
  startToolInBackground(arguments, "0<> " + input);
  const std::string tool = toolWatchingInterrupts();
  ASSERT_NE(tool, "") << "no watch for Ctrl-C";
  ASSERT_TRUE(wire::testing::eventually([&] { return exists("process.pid"); }));

  for (int sent = 1; sent <= GetParam().interrupts; ++sent) {
    ASSERT_EQ(::kill(std::stoi(tool), SIGINT), 0);
    ASSERT_TRUE(wire::testing::eventually(
        [&] { return engine_->callCount("KillProcess") == static_cast<std::size_t>(sent) || exists("status"); }));
  }
  ASSERT_TRUE(wire::testing::eventually([&] { return exists("status"); })) << "the tool outlived the interrupt";
  EXPECT_EQ(fileText(root_ + "/status"), "130\n");
  const auto kills = engine_->requests<v1::KillProcessRequest>("KillProcess");
  ASSERT_FALSE(kills.empty());
  EXPECT_EQ(kills.front().signal(), SIGINT);
}

INSTANTIATE_TEST_SUITE_P(
    Processes, SessionEndsOnAPassedInterrupt,
    ::testing::Values(InterruptCase{"BothFlagsOnAFifo", {"-i", "-t"}, "exec cat", 1},
                      InterruptCase{"TerminalAlone", {"-t"}, "exec cat", 1},
                      InterruptCase{"SecondInterrupt", {"-i", "-t"}, "trap '' INT; exec sleep 1000", 2},
                      InterruptCase{"SecondInterruptWithoutTerminal", {"-i"}, "trap '' INT; exec sleep 1000", 2},
                      InterruptCase{"AfterTheGrace", {"-i", "-t"}, "trap '' INT; exec sleep 1000", 1}),
    [](const auto& info) { return info.param.name; });

struct StalledReaderCase {
  std::string name;
  std::vector<std::string> flags;
};

class SessionEndsOnInterrupt : public SessionEnds, public ::testing::WithParamInterface<StalledReaderCase> {};

// The process keeps a writer in the background and ends on the interrupt
// (with -i the tool passes it on), or runs on (with -t it is not passed on):
// either way the tool holds output its reader never takes.
TEST_P(SessionEndsOnInterrupt, ACtrlCEndsAToolWhoseReaderTakesNothing) {
  std::vector<std::string> arguments{"app", "exec"};
  arguments.insert(arguments.end(), GetParam().flags.begin(), GetParam().flags.end());
  arguments.insert(arguments.end(), {"web", "--", "sh", "-c",
                                     "(seq 1 3000000 &); touch " + root_ + "/started; exec sleep 1000"});
  startInBackground("{ " + asTool(mirnCommand(arguments)) + "; " + notingStatus() + "; } | sh -c '" +
                    notingPid("reader.pid") + "; exec sleep 1000'");
  ASSERT_TRUE(wire::testing::eventually([&] { return exists("started") && exists("tool.pid"); }));
  const std::string tool = std::to_string(std::stoi(fileText(root_ + "/tool.pid")));
  ASSERT_TRUE(wire::testing::eventually([&] { return catchesSignal(std::stoi(tool), SIGINT); }))
      << "no watch for Ctrl-C";

  ASSERT_EQ(::kill(std::stoi(tool), SIGINT), 0);
  ASSERT_TRUE(wire::testing::eventually([&] { return exists("status"); })) << "the tool outlived the interrupt";
  EXPECT_EQ(fileText(root_ + "/status"), "130\n");
}

INSTANTIATE_TEST_SUITE_P(Flags, SessionEndsOnInterrupt,
                         ::testing::Values(StalledReaderCase{"Input", {"-i"}}, StalledReaderCase{"Terminal", {"-t"}},
                                           StalledReaderCase{"Both", {"-i", "-t"}}),
                         [](const auto& info) { return info.param.name; });

// The tool's standard input, shared with a reader of the test's.
struct SharedInput {
  // What the tool reads from: a path for the shell's `<`.
  std::string path;
  // The test's own descriptors: one to write with, one to take what is
  // written before the tool reads it (never waiting).
  UniqueFd writer;
  UniqueFd reader;
};

SharedInput sharedFifo(const std::string& folder) {
  const std::string path = folder + "/input";
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
  // Both a reader and a writer, so the tool's open does not wait and the
  // pipe never ends.
  UniqueFd both(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  UniqueFd reader(::fcntl(both.get(), F_DUPFD_CLOEXEC, 0));
  return {path, std::move(both), std::move(reader)};
}

SharedInput sharedTerminal(const std::string&) {
  int master = -1;
  int terminal = -1;
  if (::openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "openpty");
  }
  UniqueFd writer(master);
  UniqueFd reader(terminal);
  // Neither end may reach the tool: its input ends with the test's writer.
  ::fcntl(writer.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(reader.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(reader.get(), F_SETFL, ::fcntl(reader.get(), F_GETFL) | O_NONBLOCK);
  return {::ptsname(writer.get()), std::move(writer), std::move(reader)};
}

struct SharedInputCase {
  std::string name;
  SharedInput (*make)(const std::string& folder);
};

void PrintTo(const SharedInputCase& c, std::ostream* out) { *out << c.name; }

class SessionEndsWithSharedInput : public SessionEnds, public ::testing::WithParamInterface<SharedInputCase> {};

// Tools that share one input all wake when a chunk comes; those that find
// it taken must not wait in a read for more, or their session outlives its
// process for as long as nobody writes. The test takes the chunk between the
// tool's poll() and its read, every time, and then ends the process.
TEST_P(SessionEndsWithSharedInput, AToolWhoseInputAnotherReaderTookEndsWithItsProcess) {
  const SharedInput input = GetParam().make(root_);
  const std::string process = notingPid("process.pid") + "; exec sleep 1000";
  startInBackground("{ " + asTool(mirnCommand({"app", "exec", "-i", "web", "--", "sh", "-c", process})) + " < " +
                    input.path + "; " + notingStatus() + "; }");
  ASSERT_TRUE(wire::testing::eventually([&] { return exists("tool.pid") && exists("process.pid"); }));
  const pid_t tool = std::stoi(fileText(root_ + "/tool.pid"));
  struct stat shared {};
  ASSERT_EQ(::fstat(input.reader.get(), &shared), 0);
  pid_t forwarder = 0;
  ASSERT_TRUE(wire::testing::eventually([&] { return (forwarder = mirn::testing::threadPollingOn(tool, shared)) != 0; }))
      << "no thread of the tool waits for its input";

  {
    mirn::testing::PollReturnHold hold(forwarder);
    ASSERT_EQ(::write(input.writer.get(), "taken\n", 6), 6);
    ASSERT_EQ(hold.runToReturn(), 1) << "the tool's poll() did not find the input";
    char taken[16];
    ASSERT_EQ(::read(input.reader.get(), taken, sizeof taken), 6);
  }
  // Finding nothing, it waits for more in poll(): no spin, no read that waits.
  EXPECT_TRUE(wire::testing::eventually([&] { return mirn::testing::threadPollingOn(tool, shared) == forwarder; }))
      << "the tool's input forwarding does not wait in poll() once its input was taken";
  ::kill(std::stoi(fileText(root_ + "/process.pid")), SIGKILL);
  EXPECT_TRUE(wire::testing::eventually([&] { return exists("status"); }))
      << "the tool waited for more input after its process had ended";
  EXPECT_EQ(fileText(root_ + "/status"), "137\n");
}

INSTANTIATE_TEST_SUITE_P(Inputs, SessionEndsWithSharedInput,
                         ::testing::Values(SharedInputCase{"Pipe", sharedFifo},
                                           SharedInputCase{"Terminal", sharedTerminal}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mirn::cli::testing
