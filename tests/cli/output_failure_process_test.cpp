// Output the tool cannot write: a failed write (a full disk, a closed stream)
// fails the command, which says so on standard error where it can, after it
// has acted; a message that cannot be written is lost, and the status stays
// the command's; a closed stream the command has nothing for costs nothing;
// a reader that went ends the tool as SIGPIPE would.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <ostream>

#include "process_fixture.h"

namespace mirn::cli::testing {
namespace {

const std::string kFullDisk = "mirn: write error: No space left on device\n";
const std::string kClosed = "mirn: write error: Bad file descriptor\n";
const std::string kListing = "ID          NAME    STATUS     CONTAINERS    WEB URL\n"
                             "a1b2c3d4    web     running    1/1           -\n";

void scriptNothing(MirnProcess&) {}

std::function<void(MirnProcess&)> execReply(int code, const std::string& out, const std::string& err) {
  return [=](MirnProcess& test) {
    v1::ExecResponse response;
    response.set_exit_code(code);
    response.set_stdout(out);
    response.set_stderr(err);
    test.engine_->script("Exec", {Answer{.messages = {message(response)}}});
  };
}

void logText(MirnProcess& test) {
  v1::GetLogsResponse response;
  response.set_logs("one\ntwo");
  test.engine_->script("GetLogs", {Answer{.messages = {message(response)}}});
}

// Lines, then a stream that stays open: only the failed write ends the tool.
void followedLine(MirnProcess& test) {
  Answer lines{.holdOpen = true};
  v1::LogEntry entry;
  entry.set_line("one");
  lines.messages.push_back(message(entry));
  test.engine_->script("StreamLogs", {lines});
}

void serveSessions(MirnProcess& test) { test.engine_->serveProcesses(); }

// Sessions, and $MIRN_PREFIX/input, a FIFO that a tool opened for reading
// and writing keeps open.
void serveSessionsWithInput(MirnProcess& test) {
  serveSessions(test);
  ASSERT_EQ(::mkfifo((test.root_ + "/input").c_str(), 0600), 0);
}

// A process that fails at once, leaving a job that writes once its input
// has ended.
const char* const kLateOutput = "(cat >/dev/null; echo late) & exit 3";

AppInstance webIn(InstanceState state) {
  const ContainerState container = state == InstanceState::running ? ContainerState::running : ContainerState::stopped;
  return sampleInstance(kWebId, "web", state, {{"app", container}});
}

void stopAndStartReplies(MirnProcess& test) {
  test.scriptInstanceReply<v1::StopInstanceResponse>("StopInstance", webIn(InstanceState::stopped));
  test.scriptInstanceReply<v1::StartInstanceResponse>("StartInstance", webIn(InstanceState::running));
}

void stoppedWebStarts(MirnProcess& test) {
  test.scriptInstances({webIn(InstanceState::stopped)});
  stopAndStartReplies(test);
}

void stopAndRemoveReplies(MirnProcess& test) {
  stopAndStartReplies(test);
  test.engine_->script("RemoveInstance", {Answer{.messages = {message(v1::RemoveInstanceResponse())}}});
}

void stopFails(MirnProcess& test) {
  test.scriptError("StopInstance", grpc::StatusCode::INTERNAL, "Failed to stop instance: x");
}


struct OutputCase {
  const char* name;
  std::vector<std::string> arguments;
  // The shell's redirections of the tool's streams.
  std::string redirections;
  std::function<void(MirnProcess&)> script;
  int status;
  std::string out;
  std::string err;
  // Checks what the engine received.
  std::function<void(const FakeEngine&)> received = nullptr;
};

void PrintTo(const OutputCase& c, std::ostream* stream) { *stream << c.name; }

class OutputFailures : public MirnProcess, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputFailures, FailTheCommandAndSaySoWhereTheyCan) {
  const OutputCase& c = GetParam();
  scriptInstances({sampleInstance(kWebId, "web", InstanceState::running, {{"app", ContainerState::running}})});
  c.script(*this);
  const auto result =
      runProgram({"timeout", "60", "sh", "-c", mirnCommand(c.arguments) + " " + c.redirections}, environment());
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  if (c.received) c.received(*engine_);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFailures,
    ::testing::Values(
        OutputCase{"ListIntoAFullDisk", {"app", "list"}, ">/dev/full", scriptNothing, 1, "", kFullDisk},
        OutputCase{"JsonListIntoAFullDisk", {"-o", "json", "app", "list"}, ">/dev/full", scriptNothing, 1, "", kFullDisk},
        OutputCase{"HelpIntoAFullDisk", {"app", "list", "--help"}, ">/dev/full", scriptNothing, 1, "", kFullDisk},
        OutputCase{"LogsIntoAFullDisk", {"app", "logs", "web"}, ">/dev/full", logText, 1, "", kFullDisk},
        OutputCase{"FollowedLogsIntoAFullDisk", {"app", "logs", "-f", "web"}, ">/dev/full", followedLine, 1, "",
                   kFullDisk},
        OutputCase{"ExecIntoAFullDisk", {"app", "exec", "web", "--", "echo"}, ">/dev/full", execReply(0, "hi\n", ""), 1,
                   "", kFullDisk},
        OutputCase{"AFailedExecKeepsItsStatus", {"app", "exec", "web", "--", "false"}, ">/dev/full",
                   execReply(3, "hi\n", ""), 3, "", kFullDisk},
        OutputCase{"ExecErrorsIntoAFullDisk", {"app", "exec", "web", "--", "echo"}, "2>/dev/full",
                   execReply(0, "hi\n", "oops\n"), 1, "hi\n", ""},
        OutputCase{"ExecIntoAClosedOutput", {"app", "exec", "web", "--", "echo"}, ">&-", execReply(0, "hi\n", ""), 1, "",
                   kClosed},
        OutputCase{"ExecWithErrorClosedAndNothingForIt", {"app", "exec", "web", "--", "echo"}, "2>&-",
                   execReply(0, "hi\n", ""), 0, "hi\n", ""},
        OutputCase{"ListWithErrorClosed", {"app", "list"}, "2>&-", scriptNothing, 0, kListing, ""},
        OutputCase{"ListIntoAClosedOutput", {"app", "list"}, ">&-", scriptNothing, 1, "", kClosed},
        OutputCase{"SessionIntoAFullDisk", {"app", "exec", "-i", "web", "--", "echo", "hi"}, "</dev/null >/dev/full",
                   serveSessions, 1, "", kFullDisk},
        // The process learns of the failure through the pipe the tool closed
        // on it: its status tells of that, not of its own work.
        OutputCase{"LongSessionIntoAFullDisk", {"app", "exec", "-i", "web", "--", "seq", "1", "300000"},
                   "</dev/null >/dev/full", serveSessions, 1, "", kFullDisk},
        OutputCase{"LongTerminalSessionIntoAFullDisk", {"app", "exec", "-t", "web", "--", "seq", "1", "300000"},
                   ">/dev/full", serveSessions, 1, "", kFullDisk},
        OutputCase{"LongSessionIntoAClosedOutput", {"app", "exec", "-i", "web", "--", "seq", "1", "300000"},
                   "</dev/null >&-", serveSessions, 1, "", kClosed},
        OutputCase{"LongTerminalSessionIntoAClosedOutput", {"app", "exec", "-t", "web", "--", "seq", "1", "300000"},
                   ">&-", serveSessions, 1, "", kClosed},
        // Its output comes after the process failed, once the session closed
        // its input.
        OutputCase{"ASessionThatFailedFirstKeepsItsStatus", {"app", "exec", "-i", "web", "--", "sh", "-c", kLateOutput},
                   ">/dev/full 0<>\"$MIRN_PREFIX/input\"", serveSessionsWithInput, 3, "", kFullDisk},
        OutputCase{"SessionErrorsIntoAFullDisk", {"app", "exec", "-i", "web", "--", "sh", "-c", "echo hi >&2"},
                   "</dev/null 2>/dev/full", serveSessions, 1, "", ""},
        OutputCase{"TerminalSessionIntoAFullDisk", {"app", "exec", "-t", "web", "--", "echo", "hi"}, ">/dev/full",
                   serveSessions, 1, "", kFullDisk},
        // An error that cannot be written is lost, and the status stays.
        OutputCase{"AFailedCommandsErrorIntoAFullDisk", {"app", "info", "nosuch"}, "2>/dev/full", scriptNothing, 1, "",
                   ""},
        OutputCase{"AFailedStopWithErrorClosed", {"app", "stop", "nosuch"}, "2>&-", scriptNothing, 1, "", ""},
        OutputCase{"ARefusedStartWithErrorReadOnly", {"app", "start", "web"}, "2</dev/null", scriptNothing, 1, "", ""},
        OutputCase{"AUsageErrorIntoAFullDisk", {"app", "list", "-o", "json"}, "2>/dev/full", scriptNothing, 64, "",
                   ""},
        OutputCase{"AnUnknownCommandWithErrorClosed", {"app", "nosuch"}, "2>&-", scriptNothing, 64, "", ""},
        // A command acts, then reports: a report it cannot write fails it
        // after the action.
        OutputCase{"StopIntoAFullDiskStopsFirst", {"app", "stop", "web"}, ">/dev/full", stopAndStartReplies, 1, "",
                   kFullDisk, calls({{"StopInstance", 1}})},
        OutputCase{"StartIntoAClosedOutputStartsFirst", {"app", "start", "web"}, ">&-", stoppedWebStarts, 1, "",
                   kClosed, calls({{"StartInstance", 1}})},
        OutputCase{"RestartIntoAFullDiskRestartsFirst", {"app", "restart", "web"}, ">/dev/full", stopAndStartReplies,
                   1, "", kFullDisk, calls({{"StopInstance", 1}, {"StartInstance", 1}})},
        OutputCase{"ForcedRemoveIntoAFullDiskRemovesFirst", {"app", "remove", "--force", "web"}, ">/dev/full",
                   stopAndRemoveReplies, 1, "", kFullDisk, calls({{"StopInstance", 1}, {"RemoveInstance", 1}})},
        OutputCase{"AStopThatFailsIntoAFullDiskStillSaysWhy", {"app", "stop", "web"}, ">/dev/full", stopFails, 1, "",
                   "Error: internalError: \"Failed to stop instance: x\"\n" + kFullDisk}),
    [](const auto& info) { return std::string(info.param.name); });

void catalogApps(MirnProcess& test) {
  wire::catalog_v1::ListAppsResponse apps;
  apps.add_apps()->set_id("whoami");
  test.engine_->script("ListApps", {Answer{.messages = {message(apps)}}});
}

struct GoneReaderCase {
  const char* name;
  std::vector<std::string> arguments;
  std::function<void(MirnProcess&)> script;
  int status;
  std::string input = "</dev/null";
};

void PrintTo(const GoneReaderCase& c, std::ostream* stream) { *stream << c.name; }

class GoneReaders : public MirnProcess, public ::testing::WithParamInterface<GoneReaderCase> {};

// The tool starts once its output's reader has closed its end, so its first
// write finds it gone.
TEST_P(GoneReaders, EndTheToolAsSigpipeWouldUnlessTheStatusIsASessions) {
  const GoneReaderCase& c = GetParam();
  scriptInstances({webIn(InstanceState::running)});
  c.script(*this);
  const std::string gone = shellQuoted(root_ + "/reader-gone");
  const std::string script = "{ until [ -e " + gone + " ]; do sleep 0.01; done; " + mirnCommand(c.arguments) + " " +
                             c.input + "; } | { exec 0<&-; touch " + gone + "; }; exit ${PIPESTATUS[0]}";
  const auto result = runProgram({"timeout", "60", "bash", "-c", script}, environment());
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GoneReaders,
    ::testing::Values(
        GoneReaderCase{"List", {"app", "list"}, scriptNothing, 141},
        GoneReaderCase{"JsonList", {"-o", "json", "app", "list"}, scriptNothing, 141},
        GoneReaderCase{"CatalogList", {"catalog", "list"}, catalogApps, 141},
        GoneReaderCase{"Info", {"app", "info", "web"}, catalogApps, 141},
        GoneReaderCase{"Logs", {"app", "logs", "web"}, logText, 141},
        GoneReaderCase{"FollowedLogs", {"app", "logs", "-f", "web"}, followedLine, 141},
        GoneReaderCase{"Exec", {"app", "exec", "web", "--", "seq", "1", "100000"}, execReply(0, "1\n2\n", ""), 141},
        GoneReaderCase{"AFailedExec", {"app", "exec", "web", "--", "false"}, execReply(3, "hi\n", ""), 141},
        GoneReaderCase{"StopWritesAfterActing", {"app", "stop", "web"}, stopAndStartReplies, 141},
        // The process wrote all it had before the tool's copy failed.
        GoneReaderCase{"Session", {"app", "exec", "-i", "web", "--", "echo", "hi"}, serveSessions, 141},
        GoneReaderCase{"TerminalSession", {"app", "exec", "-t", "web", "--", "echo", "hi"}, serveSessions, 141},
        GoneReaderCase{"ASessionThatFailedFirst",
                       {"app", "exec", "-i", "web", "--", "sh", "-c", kLateOutput},
                       serveSessionsWithInput,
                       3,
                       "0<>\"$MIRN_PREFIX/input\""}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader that takes part of a session's output and goes may leave the rest
// unread in its pipe, after every write of the tool succeeded: the output is
// lost all the same. The process ends once the reader has gone.
TEST_F(MirnProcess, ASessionWhoseReaderLeftOutputUnreadEndsAsSigpipeWouldEveryTime) {
  scriptInstances({webIn(InstanceState::running)});
  serveSessions(*this);
  const std::string gone = shellQuoted(root_ + "/reader-gone");
  const std::string session = mirnCommand(
      {"app", "exec", "-i", "web", "--", "sh", "-c", "seq 1 10000; until [ -e " + gone + " ]; do sleep 0.01; done"});
  for (int run = 0; run < 5; ++run) {
    const auto result = runProgram({"timeout", "60", "bash", "-c",
                                    "rm -f " + gone + "; " + session + " </dev/null | { head -c 10 >/dev/null; exec 0<&-; touch " +
                                        gone + "; }; exit ${PIPESTATUS[0]}"},
                                   environment());
    EXPECT_EQ(result.status, 141) << "run " << run << ": " << result.err;
  }
}

}  // namespace
}  // namespace mirn::cli::testing
