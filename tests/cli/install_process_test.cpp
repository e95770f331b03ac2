/*
 * Runs "catalog install" as a separate process and checks its output, its exit status and the
 * InstallInstance request that reaches the fake engine. The fixture's constructor scripts the
 * catalog; a test then scripts the stream of install updates, runs the command and reads the
 * request back, in that order. A parameterized suite covers installs that end in an error or a
 * cancellation. The terminal tests run the command inside tmux, because echo and pasted input
 * exist only on a real terminal.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "process_fixture.h"

namespace mirn::cli::testing {
namespace {

namespace catalog_v1 = wire::catalog_v1;

// SITE_TITLE is written before API_TOKEN, so prompts that start with API_TOKEN show that the order
// goes by name. SECRET is generated, so it is neither prompted for nor sent among the variable
// values.
constexpr const char* kComposeWithVariables = R"(services:
  web:
    image: busybox:1.35
    ports: ["8080:80", "8443:443"]
x-mirn:
  variables:
    SITE_TITLE: {source: userProvided, displayName: Site title, description: Shown on every page}
    API_TOKEN: {source: userProvided}
    SECRET: {source: generatedSecret, length: 16}
)";

// The id in the engine's reply, which the JSON test expects to find in the printed instance.
const std::string kNewId = "e5f6a7b8-5555-4555-8555-555555555555";

v1::InstallInstanceUpdate update(v1::InstallPhase phase, const std::string& text,
                                 std::optional<AppInstance> instance = std::nullopt) {
  v1::InstallInstanceUpdate result;
  result.set_phase(phase);
  result.set_message(text);
  result.set_progress(0.5);
  // mutable_instance() creates the submessage as soon as it is called, so it may run only when
  // there is an instance. Otherwise the case of a completed phase without an instance could not be
  // expressed.
  if (instance) *result.mutable_instance() = toProto(*instance);
  return result;
}

class InstallCommand : public MirnProcess {
 public:
  InstallCommand() {
    catalog_v1::ListAppsResponse apps;
    auto* manifest = apps.add_apps();
    manifest->set_id("hello");
    manifest->set_name("Hello");
    manifest->set_category("Utilities");
    manifest->set_latest_version("1.2");
    engine_->script("ListApps", {Answer{.messages = {message(apps)}}});
    catalog_v1::GetComposeResponse compose;
    compose.set_compose_yaml(kComposeWithVariables);
    // The same version as in the manifest, and the one the install request is expected to carry.
    compose.set_version("1.2");
    engine_->script("GetCompose", {Answer{.messages = {message(compose)}}});
  }

  // All updates become messages of one answer, that is, of a single stream, not replies to
  // successive calls. An empty list scripts a stream without messages, which the usage-error cases
  // use because they never get as far as installing.
  void scriptUpdates(std::vector<v1::InstallInstanceUpdate> updates) {
    Answer answer;
    for (auto& item : updates) answer.messages.push_back(message(std::move(item)));
    engine_->script("InstallInstance", {answer});
  }

  v1::InstallInstanceRequest onlyRequest() const {
    const auto requests = engine_->requests<v1::InstallInstanceRequest>("InstallInstance");
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros can be used only in functions that
    // return void. The line below therefore has to handle an empty list itself: calling front() on
    // it would be undefined behaviour.
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? v1::InstallInstanceRequest{} : requests.front();
  }
};

// The name in the reply differs from every name the tests ask for, so output that says "site" or
// "Hello" cannot have been taken from the engine's instance.
AppInstance installed(InstanceState state) {
  return sampleInstance(kNewId, "engine-name", state, {{"web", ContainerState::running}}, "http://localhost:8080/");
}

TEST_F(InstallCommand, ShowsEachPhaseLineAndSendsTheRequest) {
  // The repeated pull update is printed twice, so equal lines are not merged. The configuring
  // update prints nothing.
  scriptUpdates({update(v1::INSTALL_PHASE_PULLING_IMAGE, "busybox:1.35"),
                 update(v1::INSTALL_PHASE_PULLING_IMAGE, "busybox:1.35"),
                 update(v1::INSTALL_PHASE_CREATING_INSTANCE, "Creating instance"),
                 update(v1::INSTALL_PHASE_CONFIGURING, "Configuring"),
                 update(v1::INSTALL_PHASE_STARTING, "Starting containers"),
                 update(v1::INSTALL_PHASE_COMPLETED, "Done", installed(InstanceState::running))});
  // -p and --var each take all the words up to the next option. "80::9090" loses its empty piece
  // and reads as 80:9090, "API_TOKEN=t=1" is split at the first equals sign, and "SITE_TITLE="
  // counts as given, so nothing is prompted for.
  const auto result = mirn({"catalog", "install", "hello", "--name", "site", "-p", "80::9090", "443:9443", "--var",
                            "API_TOKEN=t=1", "SITE_TITLE=", "EXTRA=x"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "Installing hello as \"site\"...\n"
            "Pulling busybox:1.35...\n"
            "Pulling busybox:1.35...\n"
            "Creating instance\n"
            "Starting containers\n"
            "\n"
            "Instance \"site\" is running\n"
            "Web UI: http://localhost:8080/\n");
  const auto request = onlyRequest();
  EXPECT_EQ(request.template_id(), "hello");
  EXPECT_EQ(request.template_version(), "1.2");
  EXPECT_EQ(request.name(), "site");
  EXPECT_TRUE(request.start_immediately());
  // Sixteen bytes is the size of a UUID in binary form; written out as text it would take 36
  // characters.
  EXPECT_EQ(request.instance_id().size(), 16u);
  // The variables travel in variable_values, and nothing is copied into the environment overrides.
  EXPECT_EQ(request.environment_overrides_size(), 0);
  // A protobuf map has no fixed iteration order, so it is copied into a std::map before it is
  // compared.
  EXPECT_EQ((std::map<std::string, std::int32_t>(request.port_overrides().begin(), request.port_overrides().end())),
            (std::map<std::string, std::int32_t>{{"web/443/tcp", 9443}, {"web/80/tcp", 9090}}));
  EXPECT_EQ((std::map<std::string, std::string>(request.variable_values().begin(), request.variable_values().end())),
            (std::map<std::string, std::string>{{"API_TOKEN", "t=1"}, {"EXTRA", "x"}, {"SITE_TITLE", ""}}));
}

TEST_F(InstallCommand, NoStartNamesTheRawStateAndEachRunGetsANewId) {
  scriptUpdates({update(v1::INSTALL_PHASE_COMPLETED, "Done", installed(InstanceState::stopped))});
  // Without --name the instance takes the manifest's name "Hello", not the template id "hello".
  const auto result = mirn({"catalog", "install", "hello", "--no-start", "--var", "API_TOKEN=a", "SITE_TITLE=b"});
  // The web address is printed even though the instance is stopped.
  EXPECT_EQ(result.out, "Installing hello as \"Hello\"...\n\nInstance \"Hello\" created (stopped)\nWeb UI: http://localhost:8080/\n");
  EXPECT_FALSE(onlyRequest().start_immediately());
}

TEST_F(InstallCommand, JsonOutputCarriesOnlyTheInstanceAndPromptsGoToStandardError) {
  scriptUpdates({update(v1::INSTALL_PHASE_PULLING_IMAGE, "busybox:1.35"),
                 update(v1::INSTALL_PHASE_COMPLETED, "Done", installed(InstanceState::running))});
  // Each line answers one prompt: the first goes to API_TOKEN, the second to SITE_TITLE.
  const auto result = mirn({"-o", "json", "catalog", "install", "hello"}, "token\nMy site\n");
  EXPECT_EQ(result.status, 0) << result.err;
  // parse() throws on text before or after the JSON value, so this also proves that no progress
  // line reached standard output.
  EXPECT_EQ(nlohmann::json::parse(result.out).at("id"), kNewId);
  // Piped answers are not echoed, so the second prompt follows the first on the same line. JSON
  // mode also drops the introductory sentence and the closing line break.
  EXPECT_EQ(result.err, "  API_TOKEN:   Shown on every page\n  Site title (SITE_TITLE): ");
  const auto request = onlyRequest();
  EXPECT_EQ(request.variable_values().at("API_TOKEN"), "token");
  EXPECT_EQ(request.variable_values().at("SITE_TITLE"), "My site");
}

TEST_F(InstallCommand, PipedInputAnswersInNameOrderAndItsEndIsAUsageError) {
  auto result = mirn({"catalog", "install", "hello", "--var", "SITE_TITLE=x"}, "");
  // Usage errors exit with 64, failed installs with 1.
  EXPECT_EQ(result.status, 64);
  EXPECT_EQ(result.out, "This app requires some configuration values:\n\n  API_TOKEN: ");
  // The 39 characters are exactly the first line of the error; what follows it is not compared
  // here.
  EXPECT_EQ(result.err.substr(0, 39), "Error: Value required for 'API_TOKEN'.\n");
  // Missing values are noticed before the install begins, so the engine sees neither an install
  // call nor a ping.
  EXPECT_EQ(engine_->callCount("InstallInstance"), 0u);
  EXPECT_EQ(engine_->callCount("Ping"), 0u);
}

struct InstallFailureCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::vector<std::string> arguments;
  std::vector<v1::InstallInstanceUpdate> updates;
  int status;
  std::string out;
  std::string err;
};

// Uses WithParamInterface because InstallCommand already derives from the GoogleTest fixture
// class; TestWithParam would add that base a second time.
class InstallFailures : public InstallCommand, public ::testing::WithParamInterface<InstallFailureCase> {};

TEST_P(InstallFailures, EndAsExpected) {
  scriptUpdates(GetParam().updates);
  const auto result = mirn(GetParam().arguments);
  // Both streams are compared in full, so a case also fixes which of them a message goes to.
  EXPECT_EQ(result.out, GetParam().out);
  EXPECT_EQ(result.err, GetParam().err);
  EXPECT_EQ(result.status, GetParam().status);
}

const std::vector<std::string> kVars{"--var", "API_TOKEN=a", "SITE_TITLE=b"};
std::vector<std::string> installWith(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"catalog", "install"});
  return arguments;
}

// Follows the error line on standard error in every case below that exits with 64.
const std::string kUsage = "Usage: mirn catalog install [OPTIONS] [template-id]\n";

// In "Failed" a completed update follows the failed one and changes nothing, because the first
// update that ends the install decides the result. A cancellation is reported on standard output,
// but with JSON output on standard error, so that standard output stays empty. In
// "TemplateIdTakenByThePortList" the word "hello" is read as another value of -p, which leaves no
// template id. "UnknownTemplate" fails on letter case alone: the catalog's id is "hello".
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallFailures,
    ::testing::Values(
        InstallFailureCase{"Cancelled",
                    installWith({"hello", "--var", "API_TOKEN=a", "SITE_TITLE=b"}),
                    {update(v1::INSTALL_PHASE_PULLING_IMAGE, "busybox:1.35"), update(v1::INSTALL_PHASE_CANCELLING, "")},
                    1, "Installing hello as \"Hello\"...\nPulling busybox:1.35...\n\nInstallation cancelled.\n", ""},
        InstallFailureCase{"CancelledJson",
                    {"-o", "json", "catalog", "install", "hello", "--var", "API_TOKEN=a", "SITE_TITLE=b"},
                    {update(v1::INSTALL_PHASE_CANCELLING, "")}, 1, "", "Installation cancelled.\n"},
        InstallFailureCase{"Failed",
                    installWith({"hello", "--var", "API_TOKEN=a", "SITE_TITLE=b"}),
                    {update(v1::INSTALL_PHASE_FAILED, "pull refused"),
                     update(v1::INSTALL_PHASE_COMPLETED, "", installed(InstanceState::running))},
                    1, "Installing hello as \"Hello\"...\n", "Error: Installation failed: pull refused\n"},
        InstallFailureCase{"CompletedWithoutInstance",
                    installWith({"hello", "--var", "API_TOKEN=a", "SITE_TITLE=b"}),
                    {update(v1::INSTALL_PHASE_COMPLETED, "")}, 1, "Installing hello as \"Hello\"...\n",
                    "Error: Installation failed: Install stream ended without completion\n"},
        InstallFailureCase{"TemplateIdTakenByThePortList", installWith({"-p", "80:9090", "hello"}), {}, 64, "",
                    "Error: template-id is required\n" + kUsage},
        InstallFailureCase{"RandomPortWithPorts", installWith({"hello", "--random-port", "-p", "80:9090"}), {}, 64, "",
                    "Error: Cannot use --random-port together with --port overrides.\n" + kUsage},
        InstallFailureCase{"NoSuchContainerPort", installWith({"hello", "-p", "8080:9090"}), {}, 64, "",
                    "Error: No container exposes port 8080. Available: web:80, web:443\n" + kUsage},
        InstallFailureCase{"HostPortBeyond32Bits", installWith({"hello", "-p", "80:99999999999"}), {}, 64, "",
                    "Error: Invalid port format '80:99999999999'. Expected containerPort:hostPort (e.g. 80:9090).\n" +
                        kUsage},
        InstallFailureCase{"MalformedVar", installWith({"hello", "--var", "API_TOKEN"}), {}, 64, "",
                    "Error: Invalid --var format 'API_TOKEN'. Expected NAME=VALUE.\n" + kUsage},
        InstallFailureCase{"UnknownTemplate", installWith({"Hello"}), {}, 64, "",
                    "Error: Template 'Hello' not found. Run 'mirn catalog' to see available templates.\n" + kUsage}),
    [](const ::testing::TestParamInfo<InstallFailureCase>& info) { return std::string(info.param.name); });

TEST_F(InstallCommand, RandomPortsAreShownSortedAndSent) {
  scriptUpdates({update(v1::INSTALL_PHASE_COMPLETED, "Done", installed(InstanceState::running))});
  const auto result = mirn(installWith({"hello", "--random-port", "--var", "API_TOKEN=a", "SITE_TITLE=b"}));
  EXPECT_EQ(result.status, 0) << result.err;
  const auto request = onlyRequest();
  // Both published ports must be present before the lookups below, which need their keys to exist.
  ASSERT_EQ(request.port_overrides_size(), 2);
  // The expected text is built from the request itself, so the ports shown must be the ports sent,
  // whichever were drawn. Keys are sorted as text, so web/443/tcp comes before web/80/tcp because
  // "4" sorts before "8".
  const std::string expected = "Installing hello as \"Hello\"...\n  Assigned web/443/tcp -> " +
                               std::to_string(request.port_overrides().at("web/443/tcp")) +
                               "\n  Assigned web/80/tcp -> " +
                               std::to_string(request.port_overrides().at("web/80/tcp")) + "\n";
  EXPECT_EQ(result.out.substr(0, expected.size()), expected);
}

TEST_F(InstallCommand, ALostConnectionFailsTheInstall) {
  // The call fails with UNAVAILABLE, which the command words as a lost connection and treats as a
  // failed install, not as a usage error.
  engine_->script("InstallInstance", {Answer{.error = wire::RpcError(grpc::StatusCode::UNAVAILABLE, "gone")}});
  const auto result = mirn(installWith({"hello", "--var", "API_TOKEN=a", "SITE_TITLE=b"}));
  EXPECT_EQ(result.status, 1);
  // The prefix ends after "lost: "; the detail behind it is left out of the comparison.
  EXPECT_EQ(result.err.substr(0, 55), "Error: Installation failed: Connection to engine lost: ");
}

TEST_F(InstallCommand, TerminalAnswersAreNotEchoedAndCtrlCRestoresTheTerminal) {
  scriptUpdates({update(v1::INSTALL_PHASE_COMPLETED, "Done", installed(InstanceState::running))});
  {
    TmuxSession terminal(root_, mirnCommand({"catalog", "install", "hello", "--var", "SITE_TITLE=x"}));
    // Typing starts only once the prompt is visible, since keys sent earlier could be echoed by
    // the terminal before the command has taken it over.
    ASSERT_TRUE(terminal.waitFor("API_TOKEN:")) << terminal.screen();
    terminal.typeLine("hunter2-secret");
    ASSERT_TRUE(terminal.waitFor("[exit 0]")) << terminal.screen();
    // Searching for the first part alone also catches an answer that is echoed only partly or
    // broken across screen lines.
    EXPECT_EQ(terminal.screen().find("hunter2"), std::string::npos) << terminal.screen();
  }
  EXPECT_EQ(onlyRequest().variable_values().at("API_TOKEN"), "hunter2-secret");

  // The shell outlives the interrupt (a trap, unlike an ignored signal, is
  // not inherited) and then prints the terminal's echo mode.
  TmuxSession interrupted(root_ + "/home", "trap true INT; " +
                                               mirnCommand({"catalog", "install", "hello", "--var", "SITE_TITLE=x"}) +
                                               "; stty -a | tr ' ' '\\n' | grep -x -- '-*echo' | sed 's/^/mode:/'");
  ASSERT_TRUE(interrupted.waitFor("API_TOKEN:")) << interrupted.screen();
  // No Enter follows, so the command is still reading the answer when the interrupt arrives.
  interrupted.type("half");
  interrupted.press("C-c");
  ASSERT_TRUE(interrupted.waitFor("mode:")) << interrupted.screen();
  // stty lists the mode as "echo" when it is on and "-echo" when it is off. The second would print
  // as "mode:-echo", which does not contain the text searched for here.
  EXPECT_NE(interrupted.screen().find("mode:echo"), std::string::npos) << interrupted.screen();
  EXPECT_EQ(interrupted.screen().find("half"), std::string::npos) << interrupted.screen();
}

TEST_F(InstallCommand, AnswersPastedAtOnceAreAllTaken) {
  scriptUpdates({update(v1::INSTALL_PHASE_COMPLETED, "Done", installed(InstanceState::running))});
  // Without --var both variables are prompted for, so the install completes only if both pasted
  // lines are read.
  TmuxSession terminal(root_, mirnCommand({"catalog", "install", "hello"}));
  ASSERT_TRUE(terminal.waitFor("API_TOKEN:")) << terminal.screen();
  // One paste: the second line waits in the terminal while the first prompt
  // reads, and must still be there for the second.
  terminal.type("tok-1\rsite-2\r");
  ASSERT_TRUE(terminal.waitFor("[exit 0]")) << terminal.screen();
  // The map is copied because onlyRequest() returns a temporary; a reference into it would dangle
  // after this statement.
  const auto values = onlyRequest().variable_values();
  EXPECT_EQ(values.at("API_TOKEN"), "tok-1");
  EXPECT_EQ(values.at("SITE_TITLE"), "site-2");
}

}  // namespace
}  // namespace mirn::cli::testing
