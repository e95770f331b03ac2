// Output the tool cannot write: a failed write (a full disk, a closed stream)
// fails the command, which says so on standard error where it can; a closed
// stream the command has nothing for costs nothing.
#include <gtest/gtest.h>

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

struct OutputCase {
  const char* name;
  std::vector<std::string> arguments;
  // The shell's redirections of the tool's streams.
  std::string redirections;
  std::function<void(MirnProcess&)> script;
  int status;
  std::string out;
  std::string err;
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
        OutputCase{"SessionErrorsIntoAFullDisk", {"app", "exec", "-i", "web", "--", "sh", "-c", "echo hi >&2"},
                   "</dev/null 2>/dev/full", serveSessions, 1, "", ""},
        OutputCase{"TerminalSessionIntoAFullDisk", {"app", "exec", "-t", "web", "--", "echo", "hi"}, ">/dev/full",
                   serveSessions, 1, "", kFullDisk}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirn::cli::testing
