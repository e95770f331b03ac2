#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "process_fixture.h"

namespace mirn::cli::testing {
namespace {

// The screen shows no blanks at the ends of lines.
const std::string kPrompt = "Are you sure you want to remove 'stack'? [y/N]";

class FollowLogs : public MirnProcess {};

TEST_F(FollowLogs, PrintsEveryContainersLinesUntilAllStreamsEnd) {
  scriptInstances({sampleInstance(kStackId, "stack", InstanceState::running,
                                  {{"db", ContainerState::running}, {"app", ContainerState::running}})});
  v1::LogEntry one;
  one.set_line("one");
  v1::LogEntry two;
  two.set_line("two");
  engine_->script("StreamLogs", {Answer{.messages = {message(one), message(two)}}});
  const auto result = mirn({"app", "logs", "stack", "-f", "--tail", "3"});
  EXPECT_EQ(result.status, 0) << result.err;
  const auto printed = lines(result.out);
  for (const std::string container : {"app", "db"}) {
    std::vector<std::string> own;
    std::copy_if(printed.begin(), printed.end(), std::back_inserter(own),
                 [&](const std::string& line) { return line.rfind("[" + container + "] ", 0) == 0; });
    EXPECT_EQ(own, (std::vector<std::string>{"[" + container + "] one", "[" + container + "] two"}));
  }
  EXPECT_EQ(printed.size(), 4u);
  EXPECT_EQ(engine_->callCount("GetLogs"), 0u);
  // A stream the engine ended is not followed again: the log grows no more.
  EXPECT_EQ(engine_->callCount("StreamLogs"), 2u);
}

TEST_F(FollowLogs, EndsAsSigpipeWouldOnceItsOutputIsClosed) {
  scriptInstances({sampleInstance(kStackId, "web", InstanceState::running, {{"app", ContainerState::running}})});
  // Far more than a pipe holds, then a stream that stays open: only the
  // failed write can end the tool.
  Answer lines{.holdOpen = true};
  for (int i = 0; i < 3000; ++i) {
    v1::LogEntry entry;
    entry.set_line("line " + std::to_string(i) + " " + std::string(100, 'x'));
    lines.messages.push_back(message(entry));
  }
  engine_->script("StreamLogs", {lines});
  const auto result = runProgram(
      {"timeout", "60", "bash", "-c", mirnCommand({"app", "logs", "-f", "web"}) + " | head -1; exit ${PIPESTATUS[0]}"},
      environment());
  EXPECT_EQ(result.status, 141) << result.err;
  EXPECT_EQ(result.out, "line 0 " + std::string(100, 'x') + "\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(FollowLogs, EndsSoonAfterItsReaderGoesWithoutAnotherLine) {
  scriptInstances({sampleInstance(kStackId, "web", InstanceState::running, {{"app", ContainerState::running}})});
  v1::LogEntry one;
  one.set_line("one");
  // One line, then silence: no later write tells the tool that its reader
  // went.
  engine_->script("StreamLogs", {Answer{.messages = {message(one)}, .holdOpen = true}});
  // `head -1` reads the tool's output through a named pipe, so the wait for
  // the tool's end begins once head has its line and has gone.
  const std::string pipe = shellQuoted(root_ + "/out");
  const std::string script = "mkfifo " + pipe + "; " + mirnCommand({"app", "logs", "web", "-f"}) + " > " + pipe +
                             " & tool=$!; head -1 < " + pipe +
                             "; timeout 1 tail --pid=$tool -s 0.01 -f /dev/null"
                             " || { echo 'still running a second after its reader went' >&2; kill $tool; }"
                             "; wait $tool";
  const auto result = runProgram({"timeout", "60", "bash", "-c", script}, environment());
  EXPECT_EQ(result.status, 141) << result.err;
  EXPECT_EQ(result.out, "one\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(FollowLogs, AContainerTheEngineHoldsNoLogForEndsQuietly) {
  scriptInstances({sampleInstance(kStackId, "web", InstanceState::running, {{"app", ContainerState::running}})});
  scriptError("StreamLogs", grpc::StatusCode::NOT_FOUND, "Container log not found");
  const auto result = mirn({"app", "logs", "web", "-f", "--container", "nosuch"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  const auto requests = engine_->requests<v1::StreamLogsRequest>("StreamLogs");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].container_name(), "nosuch");
}

struct BreakCase {
  const char* name;
  grpc::StatusCode code;
};

// A two-container instance: the container that asks first gets the line
// "one" and then the case's status; `other` answers the second.
class TwoFollowers : public MirnProcess, public ::testing::WithParamInterface<BreakCase> {
 protected:
  void scriptStreams(Answer other) {
    scriptInstances({sampleInstance(kStackId, "stack", InstanceState::running,
                                    {{"db", ContainerState::running}, {"app", ContainerState::running}})});
    v1::LogEntry one;
    one.set_line("one");
    engine_->script("StreamLogs",
                    {Answer{.messages = {message(one)}, .error = wire::RpcError(GetParam().code, "gone")}, other});
  }
};

// A status of the engine's own ends only the stream it ends.
class FollowEngineStatus : public TwoFollowers {};

TEST_P(FollowEngineStatus, EndsOnlyThatContainersFollower) {
  v1::LogEntry two;
  two.set_line("two");
  // The other stream sends its line only once the tool has logged that end.
  auto opening = std::make_shared<wire::testing::Event>();
  scriptStreams(Answer{.opening = opening, .messages = {message(two)}});
  setEnvironment("MIRN_LOG_LEVEL", "error");
  TmuxSession terminal(root_, mirnCommand({"app", "logs", "stack", "-f"}));
  const std::string logged = "Stream logs error for " + kStackId + "/";
  const bool endLogged = terminal.waitFor(logged);
  opening->set();
  ASSERT_TRUE(endLogged) << terminal.screen();
  ASSERT_TRUE(terminal.waitFor("[exit 0]")) << terminal.screen();
  const auto screen = terminal.screen();
  EXPECT_NE(screen.find("] one"), std::string::npos) << screen;
  EXPECT_GT(screen.find("] two"), screen.find(logged)) << screen;
  for (const auto& line : lines(screen)) EXPECT_NE(line.rfind("Error:", 0), 0u) << screen;
}

INSTANTIATE_TEST_SUITE_P(Statuses, FollowEngineStatus,
                         ::testing::Values(BreakCase{"NoLog", grpc::StatusCode::NOT_FOUND},
                                           BreakCase{"EngineFailure", grpc::StatusCode::INTERNAL}),
                         [](const auto& info) { return std::string(info.param.name); });

v1::LogEntry entry(const std::string& line) {
  v1::LogEntry result;
  result.set_line(line);
  return result;
}

// The engine ends a follower that falls behind its log: the tool says so on
// standard error, follows that container again and prints its later lines,
// and ends only once the engine has ended every stream for other causes.
TEST_F(FollowLogs, AFollowerThatFellBehindFollowsAgain) {
  scriptInstances({sampleInstance(kStackId, "stack", InstanceState::running,
                                  {{"db", ContainerState::running}, {"app", ContainerState::running}})});
  // In the order of the calls: the first sends a line and ends for falling
  // behind; the second sends its line once the test lets it and ends; every
  // later one sends its line and ends.
  auto opening = std::make_shared<wire::testing::Event>();
  engine_->script(
      "StreamLogs",
      {Answer{.messages = {message(entry("before"))},
              .error = wire::RpcError(grpc::StatusCode::RESOURCE_EXHAUSTED, "Log follower fell behind; follow again")},
       Answer{.opening = opening, .messages = {message(entry("held"))}}, Answer{.messages = {message(entry("after"))}}});
  auto run = std::async(std::launch::async, [this] { return mirn({"app", "logs", "stack", "-f"}); });
  const bool followedAgain = wire::testing::eventually([this] { return engine_->callCount("StreamLogs") == 3; });
  // One stream is held open: the tool goes on.
  const bool endedEarly = run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  opening->set();
  const auto result = run.get();
  ASSERT_TRUE(followedAgain) << result.out << result.err;
  EXPECT_FALSE(endedEarly);
  EXPECT_EQ(result.status, 0) << result.err;

  const auto requests = engine_->requests<v1::StreamLogsRequest>("StreamLogs");
  ASSERT_EQ(requests.size(), 3u);
  const std::string behind = requests[0].container_name();
  const std::string other = behind == "app" ? "db" : "app";
  // The second call is the other container's first, or the follow again when
  // that came first.
  const bool otherAskedFirst = requests[1].container_name() == other;
  EXPECT_EQ(requests[otherAskedFirst ? 2 : 1].container_name(), behind);
  EXPECT_EQ(result.err, "Some lines of container \"" + behind + "\" were skipped: they came faster than they could be read.\n");
  const auto printed = lines(result.out);
  auto own = [&printed](const std::string& container) {
    std::vector<std::string> result;
    std::copy_if(printed.begin(), printed.end(), std::back_inserter(result),
                 [&](const std::string& line) { return line.rfind("[" + container + "] ", 0) == 0; });
    return result;
  };
  EXPECT_EQ(own(behind), (std::vector<std::string>{"[" + behind + "] before",
                                                   "[" + behind + "] " + (otherAskedFirst ? "after" : "held")}));
  EXPECT_EQ(own(other), std::vector<std::string>{"[" + other + "] " + (otherAskedFirst ? "held" : "after")});
  EXPECT_EQ(printed.size(), 3u) << result.out;
}

// A broken connection ends every follower and fails the command.
class FollowBreak : public TwoFollowers {};

TEST_P(FollowBreak, FailsAfterTheLinesThatArrived) {
  // The other container's stream stays open: the tool ends only because the
  // break ends that follower too.
  scriptStreams(Answer{.holdOpen = true});
  const auto result = mirn({"app", "logs", "stack", "-f"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines(result.out).size(), 1u) << result.out;
  EXPECT_EQ(result.out.find("] one\n"), result.out.size() - 6) << result.out;
  EXPECT_EQ(result.err, "Error: Lost connection to the engine.\n");
}

INSTANTIATE_TEST_SUITE_P(Statuses, FollowBreak,
                         ::testing::Values(BreakCase{"Unavailable", grpc::StatusCode::UNAVAILABLE},
                                           BreakCase{"Unknown", grpc::StatusCode::UNKNOWN}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FollowLogs, AnEngineThatGoesAwayFailsItWithTheLostConnection) {
  scriptInstances({sampleInstance(kStackId, "web", InstanceState::running, {{"app", ContainerState::running}})});
  engine_->script("StreamLogs", {Answer{.holdOpen = true}});
  auto run = std::async(std::launch::async, [this] { return mirn({"app", "logs", "web", "-f"}); });
  const bool streaming = wire::testing::eventually([this] { return engine_->callCount("StreamLogs") == 1; });
  engine_.reset();
  ASSERT_TRUE(streaming);
  const auto result = run.get();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: Lost connection to the engine.\n");
}

TEST_F(FollowLogs, InstanceWithoutContainersEndsAtOnce) {
  scriptInstances({sampleInstance(kStackId, "empty")});
  const auto result = mirn({"app", "logs", "empty", "--follow"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(engine_->callCount("StreamLogs"), 0u);
}

struct PromptCase {
  const char* name;
  // Typed after the prompt; nothing typed ends the input instead.
  std::optional<std::string> answer;
  bool removes;
};

class RemovePrompt : public MirnProcess, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(RemovePrompt, OnlyYesProceeds) {
  scriptInstances({sampleInstance(kStackId, "stack", InstanceState::stopped)});
  TmuxSession terminal(root_, mirnCommand({"app", "remove", "stack"}));
  ASSERT_TRUE(terminal.waitFor(kPrompt)) << terminal.screen();
  if (GetParam().answer) {
    terminal.typeLine(*GetParam().answer);
  } else {
    terminal.endInput();
  }
  ASSERT_TRUE(terminal.waitFor("[exit 0]")) << terminal.screen();
  const auto screen = terminal.screen();
  EXPECT_EQ(engine_->callCount("RemoveInstance"), GetParam().removes ? 1u : 0u);
  EXPECT_NE(screen.find(GetParam().removes ? "Removing \"stack\"... done" : "Aborted."), std::string::npos)
      << screen;
}

INSTANTIATE_TEST_SUITE_P(Answers, RemovePrompt,
                         ::testing::Values(PromptCase{"y", "y", true}, PromptCase{"UpperY", "Y", true},
                                           PromptCase{"yes", "yes", true}, PromptCase{"UpperYes", "YES", true},
                                           PromptCase{"Empty", "", false}, PromptCase{"n", "n", false},
                                           PromptCase{"no", "no", false}, PromptCase{"YesPlease", "yes please", false},
                                           PromptCase{"LeadingBlank", " y", false},
                                           PromptCase{"EndOfInput", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MirnProcess, PromptAppearsInJsonOutputToo) {
  scriptInstances({sampleInstance(kStackId, "stack", InstanceState::stopped)});
  TmuxSession terminal(root_, mirnCommand({"-o", "json", "app", "rm", "stack"}));
  ASSERT_TRUE(terminal.waitFor(kPrompt)) << terminal.screen();
  terminal.typeLine("y");
  ASSERT_TRUE(terminal.waitFor("[exit 0]")) << terminal.screen();
  EXPECT_NE(terminal.screen().find("[y/N] y\n{\"removed\": \"" + kStackId + "\"}"), std::string::npos)
      << terminal.screen();
}

}  // namespace
}  // namespace mirn::cli::testing
