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
