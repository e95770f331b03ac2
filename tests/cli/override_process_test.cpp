/*
 * Runs the `app ports`, `app env` and `app resources` commands against a scripted engine and
 * checks both what they print and what they send. Each row of the three tables holds arguments, a
 * setup, the expected status and output, and in some rows a check on the recorded requests.
 * `configuration()` builds the setup from one list and uses it for the get reply as well as the
 * set reply. The output after a set therefore shows the scripted list, not the edited one, and the
 * edit itself can be seen only in the request. The scripting has to be in place before `runCase()`
 * runs the command.
 */
#include <gtest/gtest.h>

#include <functional>

#include "logic/conversions/settings_conversions.h"
#include "process_fixture.h"

namespace mirn::cli::testing {
namespace {

// The instance has only an `app` container, while the lists below also name `db`. An error such as
// "Available: app, db" therefore proves that the names come from the configuration reply and not
// from the instance.
AppInstance webInstance() {
  return sampleInstance(kWebId, "web", InstanceState::running, {{"app", ContainerState::running}});
}

// Scripted as the answer to StopInstance, so a restart sees the state change from running to
// stopped and back.
AppInstance withStopped() {
  auto instance = webInstance();
  instance.state = InstanceState::stopped;
  return instance;
}

constexpr auto tcp = ExposedPort::TransportProtocol::tcp;
constexpr auto udp = ExposedPort::TransportProtocol::udp;

// The protocol comes last here, unlike in the struct, so that it can default to tcp. A `host` of
// nullopt is a port without a host port, which the table prints as "-". The braces fill the fields
// by position, so a new or moved field in ResolvedPort must be matched here.
ResolvedPort port(std::string container, std::int64_t containerPort, std::optional<std::int64_t> host,
                  bool overridden, ExposedPort::TransportProtocol protocol = tcp) {
  return {std::move(container), containerPort, host, protocol, std::nullopt, overridden};
}

// Fields are set by name because the parameters are not in the order of the struct's use. Leaving
// out `templateDefault` gives a variable with no default, as for ZED below, which differs from one
// whose default is an empty string.
ResolvedEnvironmentVariable variable(std::string container, std::string name, std::string value, bool overridden,
                                     std::optional<std::string> templateDefault = std::nullopt) {
  ResolvedEnvironmentVariable entry;
  entry.containerName = std::move(container);
  entry.name = std::move(name);
  entry.value = std::move(value);
  entry.templateDefault = std::move(templateDefault);
  entry.isOverridden = overridden;
  return entry;
}

// Both the get and the set answer with `list`; the set reports
// `restartRequired`.
template <class T>
std::function<void(MirnProcess&)> configuration(std::vector<T> list, bool restartRequired = false) {
  // Captures by value, since the setup runs long after the arguments of `configuration()` are
  // gone. The same copy serves both replies.
  return [list, restartRequired](MirnProcess& test) {
    // Chosen at compile time, so only the calls that fit T are instantiated. The last branch has
    // no test of its own: a T other than the first two is treated as resource limits and fails to
    // compile if it does not convert to them.
    if constexpr (std::is_same_v<T, ResolvedPort>) {
      v1::GetPortConfigurationResponse got;
      v1::SetPortConfigurationResponse set;
      // The comma makes both assignments the body of the loop, so each entry is added to the get
      // reply and the set reply in the same order. Splitting them without braces would leave the
      // second one outside the loop.
      for (const auto& entry : list) *got.add_ports() = toProto(entry), *set.add_ports() = toProto(entry);
      set.set_restart_required(restartRequired);
      test.engine_->script("GetPortConfiguration", {Answer{.messages = {message(got)}}});
      test.engine_->script("SetPortConfiguration", {Answer{.messages = {message(set)}}});
    } else if constexpr (std::is_same_v<T, ResolvedEnvironmentVariable>) {
      v1::GetEnvConfigurationResponse got;
      v1::SetEnvConfigurationResponse set;
      for (const auto& entry : list) *got.add_variables() = toProto(entry), *set.add_variables() = toProto(entry);
      set.set_restart_required(restartRequired);
      test.engine_->script("GetEnvConfiguration", {Answer{.messages = {message(got)}}});
      test.engine_->script("SetEnvConfiguration", {Answer{.messages = {message(set)}}});
    } else {
      v1::GetResourceConfigurationResponse got;
      v1::SetResourceConfigurationResponse set;
      for (const auto& entry : list) *got.add_resources() = toProto(entry), *set.add_resources() = toProto(entry);
      set.set_restart_required(restartRequired);
      test.engine_->script("GetResourceConfiguration", {Answer{.messages = {message(got)}}});
      test.engine_->script("SetResourceConfiguration", {Answer{.messages = {message(set)}}});
    }
    // Both steps of a restart are scripted in every setup, even where no restart is expected.
    // `restarts(0)` then fails because of a call that was made, not because an answer was lacking.
    test.scriptInstanceReply<v1::StopInstanceResponse>("StopInstance", withStopped());
    test.scriptInstanceReply<v1::StartInstanceResponse>("StartInstance", webInstance());
  };
}

// Turns the one recorded set request back into the domain type, so that a case can compare whole
// entries with `==`. The command sends the full list and not just the changed port, so unchanged
// entries have to be in the expectation too.
std::vector<ResolvedPort> sentPorts(const FakeEngine& engine) {
  const auto requests = engine.requests<v1::SetPortConfigurationRequest>("SetPortConfiguration");
  EXPECT_EQ(requests.size(), 1u);
  std::vector<ResolvedPort> sent;
  // EXPECT_EQ lets the test go on after a failure, and `front()` on an empty vector is undefined
  // behaviour. The empty result alone would equal an expected empty list, so it is the size check
  // above that tells "sent nothing" from "sent an empty list".
  if (requests.empty()) return sent;
  EXPECT_EQ(requests.front().instance_id(), kWebId);
  for (const auto& entry : requests.front().ports()) sent.push_back(fromProto(entry));
  return sent;
}

// Works as `sentPorts()` does for variables: exactly one request is expected, and the entries keep
// the order in which they were sent.
std::vector<ResolvedEnvironmentVariable> sentVariables(const FakeEngine& engine) {
  const auto requests = engine.requests<v1::SetEnvConfigurationRequest>("SetEnvConfiguration");
  EXPECT_EQ(requests.size(), 1u);
  std::vector<ResolvedEnvironmentVariable> sent;
  if (requests.empty()) return sent;
  for (const auto& entry : requests.front().variables()) sent.push_back(fromProto(entry));
  return sent;
}

// The counterpart for memory limits. Two set requests would fail the size check, and only the
// first would then be compared.
std::vector<ResolvedResourceLimits> sentLimits(const FakeEngine& engine) {
  const auto requests = engine.requests<v1::SetResourceConfigurationRequest>("SetResourceConfiguration");
  EXPECT_EQ(requests.size(), 1u);
  std::vector<ResolvedResourceLimits> sent;
  if (requests.empty()) return sent;
  for (const auto& entry : requests.front().resources()) sent.push_back(fromProto(entry));
  return sent;
}

class OverrideCommands : public CommandCaseTest {};

TEST_P(OverrideCommands, PrintAndSendAsExpected) {
  // Scripted for every case, including those refused while the arguments are parsed. A
  // ListInstances count of 0 thus shows that the command stopped before it looked for the
  // instance.
  scriptInstances({webInstance()});
  runCase();
}

// GoogleTest needs names that are unique within one table and made of letters and digits.
// ListByDefault may occur in all three tables because the prefixes Ports, Env and Resources keep
// them apart.
std::string caseName(const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; }

// Must stay above `kPortTable`, which is built from it: within one source file, such constants are
// initialized in the order of their definitions.
const std::string kPortHeader = "CONTAINER        CONTAINER PORT  HOST PORT  PROTOCOL   OVERRIDE\n";
// Container port 80 occurs twice, in `app` and in `db`, so that a lookup by port number has two
// candidates. The 53 between them is udp, and the second 80 has no host port.
const std::vector<ResolvedPort> kPorts{port("app", 80, 8080, false), port("app", 53, 53, false, udp),
                                       port("db", 80, std::nullopt, false)};
// The override column is empty for a port that is not overridden, but the padding before it stays,
// so these rows end in spaces that the comparison needs.
const std::string kPortTable = kPortHeader +
                               "app              80              8080       tcp        \n"
                               "app              53              53         udp        \n"
                               "db               80              -          tcp        \n";

// The returned check keeps its own copy of `expected`, as it is called only once the case has its
// engine to look at.
std::function<void(const FakeEngine&)> sendsPorts(std::vector<ResolvedPort> expected) {
  return [expected](const FakeEngine& engine) { EXPECT_EQ(sentPorts(engine), expected); };
}

// A restart is one StopInstance and one StartInstance, so both must have the same count. Only the
// numbers are compared, not which call came first.
std::function<void(const FakeEngine&)> restarts(std::size_t count) {
  return [count](const FakeEngine& engine) {
    EXPECT_EQ(engine.callCount("StopInstance"), count);
    EXPECT_EQ(engine.callCount("StartInstance"), count);
  };
}

// A case has room for one check, so this joins two. Both run even if the first one reports a
// failure, because EXPECT_EQ does not stop the test. Neither argument may be empty, since calling
// an empty std::function throws.
std::function<void(const FakeEngine&)> both(std::function<void(const FakeEngine&)> a,
                                            std::function<void(const FakeEngine&)> b) {
  return [a, b](const FakeEngine& engine) {
    a(engine);
    b(engine);
  };
}

// Keeps the pointer and not a copy of the text, so `method` has to outlive the case. The callers
// pass string literals, which do.
std::function<void(const FakeEngine&)> noChangeSent(const char* method) {
  return [method](const FakeEngine& engine) { EXPECT_EQ(engine.callCount(method), 0u); };
}

// Builds the two lines that a refused command is expected to print. The rows that use it expect
// status 64 and no normal output.
std::string usage(const std::string& message, const std::string& usageLine) {
  return "Error: " + message + "\nUsage: " + usageLine + "\n";
}

// Expected before the table when the set reply asks for a restart and neither -r nor --restart was
// given. The command only tells the user and leaves the instance running.
const std::string kNote =
    "Note: Instance is running. Restart required for port changes to take effect.\n"
    "Use --restart to automatically restart, or run: mirn app restart web\n";

// "80::9090" is accepted like "80:9090", and changes only the first port 80: `app` goes from 8080
// to 9090 while `db` keeps none. Reset by number also takes the first match and sends it without a
// host port. The error for an unknown port lists every entry, repeats included: "80, 53, 80".
// Badly formed or out-of-range mappings need no setup, as they are refused before the engine is
// asked for a configuration. In JSON the restart progress line is left out, so the output remains
// one document. Resetting all of an empty list still sends a request.
INSTANTIATE_TEST_SUITE_P(
    Ports, OverrideCommands,
    ::testing::Values(
        CommandCase{"ListByDefault", {"app", "ports", "web"}, configuration(kPorts), 0, kPortTable, ""},
        CommandCase{"ListAlias", {"app", "ports", "ls", "web"}, configuration(kPorts), 0, kPortTable, ""},
        CommandCase{"ListEmpty", {"app", "ports", "web"}, configuration(std::vector<ResolvedPort>{}), 0,
                     "No ports configured for \"web\".\n", ""},
        CommandCase{"SetFirstMatchOnly", {"app", "ports", "set", "web", "80::9090"}, configuration(kPorts), 0,
                     kPortTable, "",
                     both(sendsPorts({port("app", 80, 9090, true), port("app", 53, 53, false, udp),
                                      port("db", 80, std::nullopt, false)}),
                          restarts(0))},
        CommandCase{"SetNoSuchPortListsRepeats", {"app", "ports", "set", "web", "8080:9090"}, configuration(kPorts), 64,
                     "", usage("No port 8080 found. Available: 80, 53, 80", "mirn app ports set [OPTIONS] instance mapping"),
                     noChangeSent("SetPortConfiguration")},
        CommandCase{"SetOnNoPorts", {"app", "ports", "set", "web", "80:9090"},
                     configuration(std::vector<ResolvedPort>{}), 64, "",
                     usage("No port 80 found. Available: ", "mirn app ports set [OPTIONS] instance mapping")},
        CommandCase{"SetBadFormat", {"app", "ports", "set", "web", "x:9090"}, nullptr, 64, "",
                     usage("Invalid port format 'x:9090'. Expected containerPort:hostPort (e.g. 80:9090).",
                           "mirn app ports set [OPTIONS] instance mapping"),
                     [](const FakeEngine& engine) { EXPECT_EQ(engine.callCount("ListInstances"), 0u); }},
        CommandCase{"SetHugeHostPort", {"app", "ports", "set", "web", "80:99999999999"}, nullptr, 64, "",
                     usage("Host port 99999999999 out of range (1-65535).",
                           "mirn app ports set [OPTIONS] instance mapping")},
        CommandCase{"SetNeedsRestartNote", {"app", "ports", "set", "web", "80:9090"}, configuration(kPorts, true), 0,
                     kNote + kPortTable, "", restarts(0)},
        CommandCase{"SetWithRestart", {"app", "ports", "set", "web", "80:9090", "-r"}, configuration(kPorts, true), 0,
                     "Restarting web... done\n" + kPortTable, "", restarts(1)},
        CommandCase{"SetWithRestartJsonOnlyTheList",
                     {"-o", "json", "app", "ports", "set", "web", "80:9090", "--restart"},
                     configuration(std::vector<ResolvedPort>{port("db", 80, std::nullopt, false)}, true), 0,
                     "[\n  {\n    \"containerName\": \"db\",\n    \"containerPort\": 80,\n    \"isOverridden\": false,\n"
                     "    \"protocol_\": \"tcp\"\n  }\n]\n",
                     "", restarts(1)},
        CommandCase{"ResetOne", {"app", "ports", "reset", "web", "80"},
                     configuration(std::vector<ResolvedPort>{port("app", 80, 9090, true), port("db", 80, 7000, true)}),
                     0,
                     kPortHeader + "app              80              9090       tcp        yes\n"
                                   "db               80              7000       tcp        yes\n",
                     "", sendsPorts({port("app", 80, std::nullopt, false), port("db", 80, 7000, true)})},
        CommandCase{"ResetUnknown", {"app", "ports", "reset", "web", "81"}, configuration(kPorts), 64, "",
                     usage("No port 81 found for this instance.",
                           "mirn app ports reset [OPTIONS] instance [container-port]")},
        CommandCase{"ResetAllOfNothing", {"app", "ports", "reset", "web"},
                     configuration(std::vector<ResolvedPort>{}), 0, "No ports configured for \"web\".\n", "",
                     sendsPorts({})}),
    caseName);


// Every row in `kEnvTable` is padded to these widths, so a changed column width has to be carried
// through both constants and the ListOneContainer row.
const std::string kEnvHeader =
    "CONTAINER        VARIABLE                         VALUE                    OVERRIDE\n";
// TZ is overridden in both containers, which makes its name ambiguous. ZED has no template
// default, and USER has one equal to its value. The cases refer to these entries by index, 0 to 3,
// so the order matters.
const std::vector<ResolvedEnvironmentVariable> kVariables{
    variable("app", "TZ", "Asia/Tokyo", true, "UTC"), variable("app", "ZED", "1", false),
    variable("db", "TZ", "Europe/Rome", true, "UTC"), variable("db", "USER", "root", false, "root")};
// Expected after a successful set or reset as well, since the scripted reply repeats `kVariables`
// unchanged.
const std::string kEnvTable = kEnvHeader +
                              "app              TZ                               Asia/Tokyo               yes\n"
                              "app              ZED                              1                        \n"
                              "db               TZ                               Europe/Rome              yes\n"
                              "db               USER                             root                     \n";

// Compares values, defaults and override flags together, so a value put back with its flag still
// set would fail.
std::function<void(const FakeEngine&)> sendsVariables(std::vector<ResolvedEnvironmentVariable> expected) {
  return [expected](const FakeEngine& engine) { EXPECT_EQ(sentVariables(engine), expected); };
}

// Gives the full list that a command should send when it touches one entry. The copy leaves
// `kVariables` as it was for other cases. The index is not checked and must be below 4.
std::vector<ResolvedEnvironmentVariable> replaced(std::size_t index, ResolvedEnvironmentVariable entry) {
  auto list = kVariables;
  list[index] = std::move(entry);
  return list;
}

const std::string kEnvSetUsage = "mirn app env set [OPTIONS] instance assignment";

// The assignment is split at its first equals sign: "USER=a=b" sets USER to "a=b", and "ZED=" sets
// an empty value that counts as an override. So does setting TZ to UTC, although that is its
// default. A name found in two containers is refused by set without --container, but reset by name
// takes the first: only the TZ of `app` returns to UTC. Reset without a name restores the
// overridden entries and sends the others as they are. An unknown container is no error for list
// or for reset of all, which then sends the list unchanged.
INSTANTIATE_TEST_SUITE_P(
    Env, OverrideCommands,
    ::testing::Values(
        CommandCase{"ListByDefault", {"app", "env", "web"}, configuration(kVariables), 0, kEnvTable, ""},
        CommandCase{"ListOneContainer", {"app", "env", "ls", "web", "-c", "db"}, configuration(kVariables), 0,
                     kEnvHeader + "db               TZ                               Europe/Rome              yes\n"
                                  "db               USER                             root                     \n",
                     ""},
        CommandCase{"ListUnknownContainer", {"app", "env", "web", "-c", "nope"}, configuration(kVariables), 0,
                     "No environment variables configured for \"web\".\n", ""},
        CommandCase{"SetEmptyValue", {"app", "env", "set", "web", "ZED="}, configuration(kVariables), 0, kEnvTable,
                     "", sendsVariables(replaced(1, variable("app", "ZED", "", true)))},
        CommandCase{"SetValueWithEquals", {"app", "env", "set", "web", "USER=a=b"}, configuration(kVariables), 0,
                     kEnvTable, "", sendsVariables(replaced(3, variable("db", "USER", "a=b", true, "root")))},
        CommandCase{"SetInContainer", {"app", "env", "set", "web", "TZ=UTC", "-c", "db"}, configuration(kVariables),
                     0, kEnvTable, "", sendsVariables(replaced(2, variable("db", "TZ", "UTC", true, "UTC")))},
        CommandCase{"SetEmptyName", {"app", "env", "set", "web", "=x"}, nullptr, 64, "",
                     usage("Variable name cannot be empty.", kEnvSetUsage)},
        CommandCase{"SetNoEquals", {"app", "env", "set", "web", "FOO"}, nullptr, 64, "",
                     usage("Invalid format 'FOO'. Expected NAME=VALUE.", kEnvSetUsage)},
        CommandCase{"SetInSeveralContainers", {"app", "env", "set", "web", "TZ=UTC"}, configuration(kVariables), 64,
                     "",
                     usage("Variable 'TZ' exists in multiple containers: app, db. Use --container to specify.",
                           kEnvSetUsage),
                     noChangeSent("SetEnvConfiguration")},
        CommandCase{"SetUnknownListsNamesOnce", {"app", "env", "set", "web", "NOPE=1"}, configuration(kVariables), 64,
                     "", usage("Variable 'NOPE' not found. Available: TZ, USER, ZED", kEnvSetUsage)},
        CommandCase{"SetNotInContainer", {"app", "env", "set", "web", "ZED=1", "-c", "db"}, configuration(kVariables),
                     64, "", usage("Variable 'ZED' not found in container 'db'.", kEnvSetUsage)},
        CommandCase{"ResetByNameFirstOnly", {"app", "env", "reset", "web", "TZ"}, configuration(kVariables), 0,
                     kEnvTable, "", sendsVariables(replaced(0, variable("app", "TZ", "UTC", false, "UTC")))},
        CommandCase{"ResetNotOverridden", {"app", "env", "reset", "web", "USER"}, configuration(kVariables), 64, "",
                     usage("Variable 'USER' is not overridden.", "mirn app env reset [OPTIONS] instance [name]")},
        CommandCase{"ResetAll", {"app", "env", "reset", "web"}, configuration(kVariables), 0, kEnvTable, "",
                     sendsVariables({variable("app", "TZ", "UTC", false, "UTC"), kVariables[1],
                                     variable("db", "TZ", "UTC", false, "UTC"), kVariables[3]})},
        CommandCase{"ResetAllOfOneContainerOnly", {"app", "env", "reset", "web", "-c", "db"},
                     configuration(kVariables), 0, kEnvTable, "",
                     sendsVariables(replaced(2, variable("db", "TZ", "UTC", false, "UTC")))},
        CommandCase{"ResetAllOfAContainerWithoutOverrides", {"app", "env", "reset", "web", "-c", "nope"},
                     configuration(kVariables), 0, kEnvTable, "", sendsVariables(kVariables)}),
    caseName);

const std::string kResourceHeader = "CONTAINER        MEMORY LIMIT    DEFAULT LIMIT   OVERRIDE\n";
// The numbers are the current limit and then the default, in MB. `app` differs from its default
// and is overridden, while `db` does not and is not, so a reset should change only the first.
const std::vector<ResolvedResourceLimits> kLimits{{"app", 1024, 512, true}, {"db", 512, 512, false}};
const std::string kResourceTable = kResourceHeader +
                                   "app              1024 MB         512 MB          yes\n"
                                   "db               512 MB          512 MB          \n";
// Shared by the refused set cases. The reset case spells out its own usage line, which takes no
// memory argument.
const std::string kResourceSetUsage = "mirn app resources set [OPTIONS] instance memory-mb";

// The default limit is part of the comparison, so a set that overwrote it along with the current
// limit would fail.
std::function<void(const FakeEngine&)> sendsLimits(std::vector<ResolvedResourceLimits> expected) {
  return [expected](const FakeEngine& engine) { EXPECT_EQ(sentLimits(engine), expected); };
}

// Without --container, set changes the first container only, while reset restores all: `app` goes
// from 1024 back to 512. The bounds are tested on both sides: 127 is refused and 128 accepted,
// 2147483647 is accepted and 2147483648 refused. Both refusals come before ListInstances is
// called. 0x80 would be 128 and within the range, so its refusal is about the notation. Whether -r
// restarts depends on the set reply: `configuration(kLimits)` reports that none is required, so
// neither StopInstance nor StartInstance is called.
INSTANTIATE_TEST_SUITE_P(
    Resources, OverrideCommands,
    ::testing::Values(
        CommandCase{"ListByDefault", {"app", "resources", "web"}, configuration(kLimits), 0, kResourceTable, ""},
        CommandCase{"SetFirstContainer", {"app", "resources", "set", "web", "128"}, configuration(kLimits), 0,
                     kResourceTable, "", sendsLimits({{"app", 128, 512, true}, kLimits[1]})},
        CommandCase{"SetNamedContainer", {"app", "resources", "set", "web", "2048", "-c", "db"},
                     configuration(kLimits), 0, kResourceTable, "", sendsLimits({kLimits[0], {"db", 2048, 512, true}})},
        CommandCase{"SetBelowMinimum", {"app", "resources", "set", "web", "127"}, nullptr, 64, "",
                     usage("Memory limit must be at least 128 MB.", kResourceSetUsage),
                     [](const FakeEngine& engine) { EXPECT_EQ(engine.callCount("ListInstances"), 0u); }},
        CommandCase{"SetNegative", {"app", "resources", "set", "web", "-5"}, nullptr, 64, "",
                     usage("Memory limit must be at least 128 MB.", kResourceSetUsage)},
        // A leading zero is no octal mark: 0177 is 177, not 127.
        CommandCase{"SetLeadingZeroIsDecimal", {"app", "resources", "set", "web", "0177"}, configuration(kLimits), 0,
                     kResourceTable, "", sendsLimits({{"app", 177, 512, true}, kLimits[1]})},
        CommandCase{"SetHexadecimalRefused", {"app", "resources", "set", "web", "0x80"}, nullptr, 64, "",
                     usage("Could not convert: memory-mb = 0x80", kResourceSetUsage),
                     [](const FakeEngine& engine) { EXPECT_EQ(engine.callCount("ListInstances"), 0u); }},
        CommandCase{"SetLargestLimit", {"app", "resources", "set", "web", "2147483647"}, configuration(kLimits), 0,
                     kResourceTable, "", sendsLimits({{"app", 2147483647, 512, true}, kLimits[1]})},
        CommandCase{"SetAboveLargestLimit", {"app", "resources", "set", "web", "2147483648"}, nullptr, 64, "",
                     usage("Memory limit must be at most 2147483647 MB.", kResourceSetUsage),
                     [](const FakeEngine& engine) { EXPECT_EQ(engine.callCount("ListInstances"), 0u); }},
        CommandCase{"SetFarAboveLargestLimit", {"app", "resources", "set", "web", "99999999999999"}, nullptr, 64, "",
                     usage("Memory limit must be at most 2147483647 MB.", kResourceSetUsage)},
        CommandCase{"SetUnknownContainer", {"app", "resources", "set", "web", "256", "-c", "x"},
                     configuration(kLimits), 64, "", usage("No container 'x' found. Available: app, db", kResourceSetUsage)},
        CommandCase{"SetWithoutContainers", {"app", "resources", "set", "web", "256"},
                     configuration(std::vector<ResolvedResourceLimits>{}), 64, "",
                     usage("No containers found for this instance.", kResourceSetUsage)},
        CommandCase{"ResetWithRestartButNoneNeeded", {"app", "resources", "reset", "web", "-r"},
                     configuration(kLimits), 0,
                     "Instance is not running. Changes saved, no restart needed.\n" + kResourceTable, "",
                     both(sendsLimits({{"app", 512, 512, false}, {"db", 512, 512, false}}), restarts(0))},
        CommandCase{"ResetUnknownContainer", {"app", "resources", "reset", "web", "-c", "x"}, configuration(kLimits),
                     64, "",
                     usage("No container 'x' found for this instance.", "mirn app resources reset [OPTIONS] instance")},
        CommandCase{"SetNeedsRestartNote", {"app", "resources", "set", "web", "256"}, configuration(kLimits, true), 0,
                     "Note: Instance is running. Restart required for resource changes to take effect.\n"
                     "Use --restart to automatically restart, or run: mirn app restart web\n" +
                         kResourceTable,
                     "", restarts(0)}),
    caseName);

}  // namespace
}  // namespace mirn::cli::testing
