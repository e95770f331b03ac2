/*
 * Checks how a Compose health check becomes the engine's configuration, and how health checks and
 * deploy limits are read from YAML and written back. The conversion turns the `test` list into a
 * command and the duration texts into seconds, filling in defaults. The decoding is strict about
 * the types of known keys but passes over unknown ones.
 */
#include <gtest/gtest.h>

#include "compose/compose_healthcheck.h"
#include "yaml_support.h"

namespace mirn {
namespace {

using testing_support::fromYaml;
using testing_support::toYaml;
using Texts = std::vector<std::string>;

// No `command` means that the conversion gives no configuration at all; an empty one means a
// configuration whose command is empty.
struct CommandCase {
  Texts test;
  std::optional<Texts> command;
};

// GoogleTest finds this by the argument's namespace, so it has to stay beside CommandCase.
// Brackets keep the items apart: {"CMD", "a"} prints as [CMD][a].
void PrintTo(const CommandCase& c, std::ostream* os) {
  for (const auto& item : c.test) *os << '[' << item << ']';
}

class HealthCheckCommands : public testing::TestWithParam<CommandCase> {};

TEST_P(HealthCheckCommands, ConvertToTheEnginesCommand) {
  const auto config = ComposeHealthcheck{GetParam().test, {}, {}, {}, {}}.toHealthCheckConfig();
  if (!GetParam().command) {
    EXPECT_EQ(config, std::nullopt);
    return;
  }
  ASSERT_TRUE(config);
  EXPECT_EQ(config->command, GetParam().command);
}

// CMD-SHELL joins the remaining items with spaces into one script, CMD is dropped, and a list
// without a keyword is taken as it is. Keywords count only in capitals: "cmd" and "none" are
// ordinary commands, while "NONE" turns the check off.
INSTANTIATE_TEST_SUITE_P(Table, HealthCheckCommands,
                         testing::Values(CommandCase{{"CMD-SHELL", "a b", "c"}, Texts{"/bin/sh", "-c", "a b c"}},
                                         CommandCase{{"CMD", "a", "b"}, Texts{"a", "b"}},
                                         CommandCase{{"a", "b"}, Texts{"a", "b"}},
                                         CommandCase{{"cmd", "a"}, Texts{"cmd", "a"}},
                                         CommandCase{{"CMD-SHELL"}, Texts{"/bin/sh", "-c", ""}},
                                         CommandCase{{"CMD"}, Texts{}}, CommandCase{{}, Texts{}},
                                         CommandCase{{"NONE"}, std::nullopt},
                                         CommandCase{{"none"}, Texts{"none"}}));

TEST(ComposeHealthcheck, FillsDefaultsAndKeepsWhatWasGiven) {
  const auto defaults = ComposeHealthcheck{{"CMD", "true"}, {}, {}, {}, {}}.toHealthCheckConfig();
  const HealthCheckConfig expected{.type = HealthCheckType::command,
                                   .description = "Container health check",
                                   .path = std::nullopt,
                                   .expectedStatus = std::nullopt,
                                   .followRedirects = true,
                                   .command = Texts{"true"},
                                   .intervalSeconds = 30,
                                   .timeoutSeconds = 10,
                                   .retries = 3,
                                   .startPeriodSeconds = 60};
  EXPECT_EQ(defaults, expected);

  // The values are test, interval, timeout, retries and start period. "1m30s" gives 60 + 30 = 90,
  // and "ten" is no duration, so the default of 10 applies. Zero retries and the negative period
  // were given and are kept, not replaced by 3 and 60.
  const auto given = ComposeHealthcheck{{}, "1m30s", "ten", 0, "-5s"}.toHealthCheckConfig();
  ASSERT_TRUE(given);
  EXPECT_EQ(given->intervalSeconds, 90);
  EXPECT_EQ(given->timeoutSeconds, 10);
  EXPECT_EQ(given->retries, 0);
  EXPECT_EQ(given->startPeriodSeconds, -5);
}

TEST(ComposeHealthcheck, CodedFormKeepsItsKeyOrderAndRefusesATextTest) {
  // `startPeriod` is not a known key, so it must not override `start_period`.
  const auto check = fromYaml<ComposeHealthcheck>(
      "start_period: 5s\nretries: 2\ntest: [CMD, x]\nstartPeriod: ignored\ntimeout: 3s\ninterval: 1s\n");
  EXPECT_EQ(check, (ComposeHealthcheck{{"CMD", "x"}, "1s", "3s", 2, "5s"}));
  EXPECT_EQ(toYaml(check), "test:\n- CMD\n- x\ninterval: 1s\ntimeout: 3s\nretries: 2\nstart_period: 5s\n");
  EXPECT_THROW(fromYaml<ComposeHealthcheck>("test: curl localhost\n"), DecodeError);
  EXPECT_THROW(fromYaml<ComposeHealthcheck>("interval: 1s\n"), DecodeError);
  // `test` is valid here, so only the retries can cause the error.
  EXPECT_THROW(fromYaml<ComposeHealthcheck>("test: []\nretries: three\n"), DecodeError);
}

TEST(ComposeDeploy, LimitsStayTextsAsWritten) {
  // YAML would read a bare 1.5 as a number. It is kept as text and written in quotes so that it
  // stays text for the next reader; 1G needs none.
  const auto deploy = fromYaml<ComposeDeploy>("resources:\n  limits:\n    memory: 1G\n    cpus: 1.5\n  other: x\n");
  EXPECT_EQ(deploy, (ComposeDeploy{ComposeResources{ComposeResourceLimits{"1.5", "1G"}}}));
  EXPECT_EQ(toYaml(deploy), "resources:\n  limits:\n    cpus: \"1.5\"\n    memory: 1G\n");
  // A number would lose the trailing zero.
  EXPECT_EQ(fromYaml<ComposeDeploy>("resources: {limits: {cpus: 0.50}}\n").resources->limits->cpus, "0.50");
  EXPECT_EQ(toYaml(ComposeDeploy{}), "{}\n");
}

}  // namespace
}  // namespace mirn
