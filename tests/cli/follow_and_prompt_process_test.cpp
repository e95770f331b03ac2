#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "process_fixture.h"

namespace mirn::cli::testing {
namespace {

const std::string kId = "b2c3d4e5-2222-4222-8222-222222222222";
// The screen shows no blanks at the ends of lines.
const std::string kPrompt = "Are you sure you want to remove 'stack'? [y/N]";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

class FollowLogs : public MirnProcess {};

TEST_F(FollowLogs, PrintsEveryContainersLinesUntilAllStreamsEnd) {
  scriptInstances({sampleInstance(kId, "stack", InstanceState::running,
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
}

TEST_F(FollowLogs, EndsWithStatusZeroOnceItsOutputIsClosed) {
  scriptInstances({sampleInstance(kId, "web", InstanceState::running, {{"app", ContainerState::running}})});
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
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "line 0 " + std::string(100, 'x') + "\n");
  EXPECT_EQ(result.err, "");
}

struct BreakCase {
  const char* name;
  grpc::StatusCode code;
  std::string err;
};

class FollowBreak : public MirnProcess, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(FollowBreak, FailsAfterTheLinesThatArrived) {
  scriptInstances({sampleInstance(kId, "stack", InstanceState::running,
                                  {{"db", ContainerState::running}, {"app", ContainerState::running}})});
  v1::LogEntry one;
  one.set_line("one");
  // The other container's stream stays open: the tool ends only because the
  // break ends that follower too.
  engine_->script("StreamLogs", {Answer{.messages = {message(one)}, .error = wire::RpcError(GetParam().code, "gone")},
                                 Answer{.holdOpen = true}});
  const auto result = mirn({"app", "logs", "stack", "-f"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines(result.out).size(), 1u) << result.out;
  EXPECT_EQ(result.out.find("] one\n"), result.out.size() - 6) << result.out;
  EXPECT_EQ(result.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, FollowBreak,
    ::testing::Values(BreakCase{"LostConnection", grpc::StatusCode::UNAVAILABLE, "Error: Lost connection to the engine.\n"},
                      BreakCase{"EngineFailure", grpc::StatusCode::INTERNAL, "Error: internalError: \"gone\"\n"},
                      BreakCase{"FellBehind", grpc::StatusCode::RESOURCE_EXHAUSTED,
                                "Error: resourceExhausted: \"gone\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FollowLogs, InstanceWithoutContainersEndsAtOnce) {
  scriptInstances({sampleInstance(kId, "empty")});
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
  scriptInstances({sampleInstance(kId, "stack", InstanceState::stopped)});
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
  scriptInstances({sampleInstance(kId, "stack", InstanceState::stopped)});
  TmuxSession terminal(root_, mirnCommand({"-o", "json", "app", "rm", "stack"}));
  ASSERT_TRUE(terminal.waitFor(kPrompt)) << terminal.screen();
  terminal.typeLine("y");
  ASSERT_TRUE(terminal.waitFor("[exit 0]")) << terminal.screen();
  EXPECT_NE(terminal.screen().find("[y/N] y\n{\"removed\": \"" + kId + "\"}"), std::string::npos)
      << terminal.screen();
}

}  // namespace
}  // namespace mirn::cli::testing
