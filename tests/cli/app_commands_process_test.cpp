/*
 * Runs the `mirn app` subcommands against a scripted fake engine and compares exit status,
 * standard output and error text exactly. Each CommandCase row holds a name, the arguments, a
 * function that scripts the engine, the expected status, output and error text, and in many rows a
 * check of the calls the engine received. The shared test body first lists four sample instances
 * and then runs the row, so a row's own script adds to that state or replaces it. A separate suite
 * lists a single instance to show that an empty identifier selects nothing.
 */
#include <gtest/gtest.h>

#include <functional>

#include "process_fixture.h"

namespace mirn::cli::testing {
namespace {

// The sample ids differ from their first character on, so a short prefix such as "c3d4" or "a1b2"
// picks exactly one instance.
const std::string kOldId = "c3d4e5f6-3333-4333-8333-333333333333";
const std::string kBrokenId = "d4e5f6a7-4444-4444-8444-444444444444";

// The only sample with a web address, which the list and restart rows expect to see printed.
AppInstance web() {
  return sampleInstance(kWebId, "web", InstanceState::running, {{"app", ContainerState::running}},
                        "http://localhost:8080/");
}
// The containers are given with db first, while the expected log and ps output names app before
// db.
AppInstance stack() {
  return sampleInstance(kStackId, "stack", InstanceState::running,
                        {{"db", ContainerState::running}, {"app", ContainerState::running}});
}
AppInstance old() { return sampleInstance(kOldId, "old", InstanceState::stopped, {{"app", ContainerState::stopped}}); }
// The error state counts as neither running nor stopped, so both start and stop go on for this
// instance instead of being refused.
AppInstance broken() {
  return sampleInstance(kBrokenId, "broken", InstanceState::error, {{"app", ContainerState::error}});
}

// Works on a copy and changes the instance state alone; the container states stay as they were.
// withState(old(), running) is therefore a running instance whose single container is still
// stopped, shown as "0/1".
AppInstance withState(AppInstance instance, InstanceState state) {
  instance.state = state;
  return instance;
}

// The parameterized suites below attach to this type by name, so they all share its one test body.
class AppCommands : public CommandCaseTest {};

// The default listing has to be scripted before runCase, because rows such as Empty replace it
// with their own.
TEST_P(AppCommands, PrintAndCallAsExpected) {
  scriptInstances({web(), stack(), old(), broken()});
  runCase();
}

// For rows that need nothing beyond the four default instances.
void noScript(MirnProcess&) {}

// Scripts one GetLogs answer per container. The map is captured by value because the returned
// function is kept in the test parameters and runs long after this call has ended.
std::function<void(MirnProcess&)> logs(std::map<std::string, std::string> byContainer) {
  return [byContainer](MirnProcess& test) {
    std::vector<Answer> answers;
    // GetLogs is answered in call order, which is name order.
    for (const auto& [container, text] : byContainer) {
      v1::GetLogsResponse response;
      response.set_logs(text);
      answers.push_back(Answer{.messages = {message(response)}});
    }
    test.engine_->script("GetLogs", answers);
  };
}

// Ids are cut to eight characters and a missing web address is shown as "-". CONTAINERS is running
// over total, so a container in the error state counts like a stopped one: 0/1 for broken.
const std::string kStackList = "ID          NAME      STATUS     CONTAINERS    WEB URL\n"
                               "a1b2c3d4    web       running    1/1           http://localhost:8080/\n"
                               "b2c3d4e5    stack     running    2/2           -\n"
                               "c3d4e5f6    old       stopped    0/1           -\n"
                               "d4e5f6a7    broken    error      0/1           -\n";

// Quiet output gives the full ids, not the shortened ones of the table. `-o` is a global option
// and must stand before the subcommand: after `list` it is rejected with status 64. The names
// passed to the generator become part of the test names, so they must be unique within a suite and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    List, AppCommands,
    ::testing::Values(
        CommandCase{"Table", {"app", "list"}, noScript, 0, kStackList, ""},
        CommandCase{"AliasQuiet", {"app", "ls", "-q"}, noScript, 0,
                    kWebId + "\n" + kStackId + "\n" + kOldId + "\n" + kBrokenId + "\n", ""},
        CommandCase{"Empty",
                    {"-o", "json", "app", "list"},
                    [](MirnProcess& test) { test.scriptInstances({}); },
                    0,
                    "[]\n",
                    ""},
        CommandCase{"GlobalOptionAfterSubcommandIsAUsageError", {"app", "list", "-o", "json"}, noScript, 64, "",
                    "Error: The following arguments were not expected: json -o\nUsage: mirn app list [OPTIONS]\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// With one container the text is printed as it is; with two, every line gets a "[name] " prefix.
// "a1\n" is split at its line break into "a1" and an empty rest, which gives "[app] a1" and a bare
// "[app] ", while "d1\nd2" gives two full lines. A name given with --container is sent on without
// comparing it to the instance's containers. --tail must be a decimal number that fits in 32
// signed bits: 2147483648 is one above the maximum. Bad values are refused before the engine gets
// even a Ping.
INSTANTIATE_TEST_SUITE_P(
    Logs, AppCommands,
    ::testing::Values(
        CommandCase{"OneContainerUnprefixed", {"app", "logs", "web"}, logs({{"app", "one\ntwo"}}), 0, "one\ntwo\n", "",
                    [](const FakeEngine& engine) {
                      const auto requests = engine.requests<v1::GetLogsRequest>("GetLogs");
                      ASSERT_EQ(requests.size(), 1u);
                      EXPECT_EQ(requests[0].container_name(), "app");
                      // Without --tail the request carries 0, yet both lines of the log are
                      // printed.
                      EXPECT_EQ(requests[0].tail(), 0);
                    }},
        CommandCase{"TwoContainersPrefixedInNameOrder", {"app", "logs", "stack", "--tail", "5"},
                    logs({{"app", "a1\n"}, {"db", "d1\nd2"}}), 0, "[app] a1\n[app] \n[db] d1\n[db] d2\n", "",
                    [](const FakeEngine& engine) {
                      const auto requests = engine.requests<v1::GetLogsRequest>("GetLogs");
                      // One request goes out per container, since none was chosen.
                      ASSERT_EQ(requests.size(), 2u);
                      EXPECT_EQ(requests[0].container_name(), "app");
                      EXPECT_EQ(requests[1].container_name(), "db");
                      // The tail applies to each container's request separately, not to the sum of
                      // lines.
                      EXPECT_EQ(requests[1].tail(), 5);
                    }},
        CommandCase{"ChosenContainerUnchecked", {"app", "logs", "stack", "--container", "nope"},
                    logs({{"nope", "No logs available for container: nope"}}), 0,
                    "No logs available for container: nope\n", ""},
        CommandCase{"EmptyLogPrintsNothing", {"app", "logs", "web"}, logs({{"app", ""}}), 0, "", ""},
        CommandCase{"FailureAfterEarlierContainers", {"app", "logs", "stack"},
                    [](MirnProcess& test) {
                      // The first call succeeds and the second fails. The log of app must already
                      // be on standard output when the error for db ends the command with status
                      // 1.
                      v1::GetLogsResponse first;
                      first.set_logs("a1");
                      test.engine_->script("GetLogs",
                                           {Answer{.messages = {message(first)}},
                                            Answer{.error = wire::RpcError(grpc::StatusCode::INTERNAL, "gone")}});
                    },
                    1, "[app] a1\n", "Error: internalError: \"gone\"\n"},
        CommandCase{"TailIsDecimal", {"app", "logs", "web", "-t", "010"},
                    logs({{"app", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10"}}), 0, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "",
                    [](const FakeEngine& engine) {
                      const auto requests = engine.requests<v1::GetLogsRequest>("GetLogs");
                      ASSERT_EQ(requests.size(), 1u);
                      // A leading zero does not mean octal: "010" is sent as 10, not 8.
                      EXPECT_EQ(requests[0].tail(), 10);
                    }},
        CommandCase{"HexadecimalTailIsAUsageError", {"app", "logs", "web", "--tail", "0x10"}, noScript, 64, "",
                    "Error: Could not convert: --tail = 0x10\nUsage: mirn app logs [OPTIONS] instance\n",
                    calls({{"Ping", 0}})},
        CommandCase{"TailBeyond32BitsIsAUsageError", {"app", "logs", "web", "--tail", "2147483648"}, noScript, 64, "",
                    "Error: Could not convert: --tail = 2147483648\nUsage: mirn app logs [OPTIONS] instance\n",
                    calls({{"Ping", 0}})}),
    [](const auto& info) { return std::string(info.param.name); });

// Start is refused for a running instance and stop for a stopped one, both before any such call
// reaches the engine. Identifiers may be an id prefix ("a1b2") or a name in another case ("OLD");
// the message gives the real name either way. The progress text has no line break until "done"
// follows, so a failed call leaves it open on standard output while the error goes to standard
// error.
INSTANTIATE_TEST_SUITE_P(
    RunState, AppCommands,
    ::testing::Values(
        CommandCase{"StartPrintsWebAddressAndWarnings",
                    {"app", "start", "old"},
                    [](MirnProcess& test) {
                      auto started = withState(old(), InstanceState::running);
                      started.webURL = "http://localhost:9000/";
                      // A port conflict is a warning only: the reply still counts as a success, so
                      // the status stays 0 and the warning goes to standard output after the web
                      // address.
                      started.portConflicts = {{9000, "app", "in use", ExposedPort::TransportProtocol::tcp}};
                      test.scriptInstanceReply<v1::StartInstanceResponse>("StartInstance", started);
                    },
                    0,
                    "Starting \"old\"... done\nWeb UI: http://localhost:9000/\n\nWarning: 1 port(s) could not be "
                    "bound:\n  Port 9000/tcp (app): in use\nTip: Use 'mirn catalog install <template> --random-port' "
                    "to assign free ports.\n",
                    "",
                    calls({{"StartInstance", 1}, {"StopInstance", 0}})},
        CommandCase{"StartJsonPrintsOnlyTheObject",
                    {"-o", "json", "app", "start", "c3d4"},
                    [](MirnProcess& test) {
                      // In JSON mode neither the progress text nor the port conflict may appear,
                      // or the output would no longer be a single JSON object. "containers" is
                      // "0/1" because withState leaves the container stopped, and webURL is null
                      // because old() has none.
                      auto started = withState(old(), InstanceState::running);
                      started.portConflicts = {{9000, "app", "in use", ExposedPort::TransportProtocol::tcp}};
                      test.scriptInstanceReply<v1::StartInstanceResponse>("StartInstance", started);
                    },
                    0,
                    "{\n  \"autoStart\": false,\n  \"containers\": \"0/1\",\n  \"id\": \"" + kOldId +
                        "\",\n  \"name\": \"old\",\n  \"status\": \"running\",\n  \"webURL\": null\n}\n",
                    ""},
        CommandCase{"StartOfErrorInstanceGoesOn",
                    {"app", "start", "broken"},
                    [](MirnProcess& test) {
                      // The reply is still in the error state, and the command nevertheless
                      // reports "done" with status 0.
                      test.scriptInstanceReply<v1::StartInstanceResponse>("StartInstance", broken());
                    },
                    0, "Starting \"broken\"... done\n", "", calls({{"StartInstance", 1}})},
        CommandCase{"StartOfPartlyEndedInstanceGoesOn",
                    {"app", "start", "stack"},
                    [](MirnProcess& test) {
                      // The instance state stays running while one of its two containers has
                      // stopped. Such an instance must not be refused as already running, so that
                      // start can bring the missing container back.
                      AppInstance partly = stack();
                      partly.containerStates["db"] = ContainerState::stopped;
                      // Replaces the default listing, in which both containers of stack are
                      // running and which would not show this case.
                      test.scriptInstances({partly});
                      test.scriptInstanceReply<v1::StartInstanceResponse>("StartInstance", stack());
                    },
                    0, "Starting \"stack\"... done\n", "", calls({{"StartInstance", 1}})},
        CommandCase{"StartOfRunningRefusedByName", {"app", "start", "a1b2"}, noScript, 1, "",
                    "Error: Instance 'web' is already running.\n", calls({{"StartInstance", 0}})},
        CommandCase{"StartFailureKeepsTheProgressText",
                    {"app", "start", "old"},
                    [](MirnProcess& test) {
                      // The quotes inside the message are expected back unescaped, within the
                      // quotes that the tool puts around it.
                      test.scriptError("StartInstance", grpc::StatusCode::INTERNAL,
                                       "Failed to start instance: no \"image\"");
                    },
                    1, "Starting \"old\"...", "Error: internalError: \"Failed to start instance: no \"image\"\"\n"},
        CommandCase{"StopPrintsOnlyDone",
                    {"app", "stop", "broken"},
                    [](MirnProcess& test) {
                      // Stop is sent for an instance in the error state as well; only a stopped
                      // one is refused.
                      test.scriptInstanceReply<v1::StopInstanceResponse>("StopInstance",
                                                                         withState(broken(), InstanceState::stopped));
                    },
                    0, "Stopping \"broken\"... done\n", "", calls({{"StopInstance", 1}})},
        CommandCase{"StopOfStoppedRefused", {"app", "stop", "OLD"}, noScript, 1, "",
                    "Error: Instance 'old' is already stopped.\n", calls({{"StopInstance", 0}})},
        CommandCase{"RestartOfStoppedOnlyStarts",
                    {"app", "restart", "old"},
                    [](MirnProcess& test) {
                      // Nothing is running, so restart skips the stop call and sends a single
                      // start.
                      test.scriptInstanceReply<v1::StartInstanceResponse>("StartInstance",
                                                                          withState(old(), InstanceState::running));
                    },
                    0, "Restarting \"old\"... done\n", "", calls({{"StopInstance", 0}, {"StartInstance", 1}})},
        CommandCase{"RestartOfRunningStopsThenStarts",
                    {"app", "restart", "web"},
                    [](MirnProcess& test) {
                      // Restart of a running instance makes two calls, so both need a scripted
                      // reply. Progress is still printed once, as "Restarting".
                      test.scriptInstanceReply<v1::StopInstanceResponse>("StopInstance",
                                                                         withState(web(), InstanceState::stopped));
                      test.scriptInstanceReply<v1::StartInstanceResponse>("StartInstance", web());
                    },
                    0, "Restarting \"web\"... done\nWeb UI: http://localhost:8080/\n", "",
                    calls({{"StopInstance", 1}, {"StartInstance", 1}})},
        CommandCase{"RestartStopFailureSkipsStart",
                    {"app", "restart", "web"},
                    [](MirnProcess& test) {
                      // If the stop fails, the start must not be sent: the row expects no
                      // StartInstance call and an unfinished progress line.
                      test.scriptError("StopInstance", grpc::StatusCode::INTERNAL, "Failed to stop instance: x");
                    },
                    1, "Restarting \"web\"...", "Error: internalError: \"Failed to stop instance: x\"\n",
                    calls({{"StartInstance", 0}})}),
    [](const auto& info) { return std::string(info.param.name); });

// ps leaves out only the stopped instance; one in the error state is still shown, and -a adds the
// stopped one. -q takes precedence over JSON output and prints "<id>/<container>" per line.
// Without a terminal to ask on, removal needs --force, or it ends with status 64 before any stop
// or remove call.
INSTANTIATE_TEST_SUITE_P(
    PsAndRemove, AppCommands,
    ::testing::Values(
        CommandCase{"PsLeavesOutStoppedInstances", {"app", "ps"}, noScript, 0,
                    "INSTANCE    CONTAINER    STATE\nweb         app          Running\nstack       app          "
                    "Running\nstack       db           Running\nbroken      app          Error\n",
                    ""},
        CommandCase{"PsQuietAllBeatsJson", {"-o", "json", "app", "ps", "-q", "-a"}, noScript, 0,
                    kWebId + "/app\n" + kStackId + "/app\n" + kStackId + "/db\n" + kOldId + "/app\n" + kBrokenId +
                        "/app\n",
                    ""},
        CommandCase{"RemoveStoppedSendsOnlyRemove", {"app", "rm", "old", "--force"}, noScript, 0,
                    "Removing \"old\"... done\n", "",
                    [](const FakeEngine& engine) {
                      // old is already stopped, so a stop call would be superfluous.
                      EXPECT_EQ(engine.callCount("StopInstance"), 0u);
                      const auto requests = engine.requests<v1::RemoveInstanceRequest>("RemoveInstance");
                      ASSERT_EQ(requests.size(), 1u);
                      EXPECT_EQ(requests[0].instance_id(), kOldId);
                      // Data is deleted by default; only --keep-data turns this off.
                      EXPECT_TRUE(requests[0].remove_data());
                    }},
        CommandCase{"RemoveRunningStopsFirstAndKeepsData", {"-o", "json", "app", "remove", "a1b2", "--force",
                    "--keep-data"}, noScript, 0, "{\"removed\": \"" + kWebId + "\"}\n", "",
                    [](const FakeEngine& engine) {
                      // web is running and must be stopped as part of the removal. This is a count
                      // and says nothing about the order of the two calls.
                      EXPECT_EQ(engine.callCount("StopInstance"), 1u);
                      const auto requests = engine.requests<v1::RemoveInstanceRequest>("RemoveInstance");
                      ASSERT_EQ(requests.size(), 1u);
                      EXPECT_FALSE(requests[0].remove_data());
                    }},
        CommandCase{"RemoveWithoutTerminalOrForceIsAUsageError", {"app", "remove", "web"}, noScript, 64, "",
                    "Error: Cannot prompt for confirmation in non-interactive mode. Use --force to skip "
                    "confirmation.\nUsage: mirn app remove [OPTIONS] instance\n",
                    calls({{"StopInstance", 0}, {"RemoveInstance", 0}})},
        CommandCase{"RemoveStopFailureRemovesNothing",
                    {"app", "remove", "web", "--force"},
                    [](MirnProcess& test) {
                      // Proves the order that the call counts above cannot: a failed stop prevents
                      // the removal, so the stop must come first.
                      test.scriptError("StopInstance", grpc::StatusCode::INTERNAL, "Failed to stop instance: x");
                    },
                    1, "Removing \"web\"...", "Error: internalError: \"Failed to stop instance: x\"\n",
                    calls({{"RemoveInstance", 0}})}),
    [](const auto& info) { return std::string(info.param.name); });

// The empty text begins every id: with one instance listed it would pick it.
class EmptyIdentifier : public CommandCaseTest {};

// Exactly one instance is listed on purpose. With several, an empty prefix would fit them all and
// could be turned down as ambiguous, which would hide a wrong match.
TEST_P(EmptyIdentifier, MatchesNothingAndChangesNothing) {
  scriptInstances({web()});
  runCase();
}

// The remove row passes --force, since without it the missing terminal would end the command
// before the identifier mattered.
INSTANTIATE_TEST_SUITE_P(
    Commands, EmptyIdentifier,
    ::testing::Values(CommandCase{"Stop", {"app", "stop", ""}, noScript, 1, "", "Error: Instance '' not found.\n",
                                  calls({{"StopInstance", 0}})},
                      CommandCase{"ForcedRemove", {"app", "rm", "", "--force"}, noScript, 1, "",
                                  "Error: Instance '' not found.\n", calls({{"StopInstance", 0}, {"RemoveInstance", 0}})},
                      CommandCase{"Logs", {"app", "logs", ""}, noScript, 1, "", "Error: Instance '' not found.\n",
                                  calls({{"GetLogs", 0}})}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirn::cli::testing
