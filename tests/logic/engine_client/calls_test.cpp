/*
 * Checks the engine client against a scripted fake engine: which request each call sends, and what
 * it makes of the reply. Calls with a plain request and reply are rows of one table, and two
 * parameterized tests run over that table, one with the row's own answer and one with an RPC
 * error. Calls with behaviour of their own, such as swallowing errors, repairing text or failing
 * without a socket, get separate tests below. In each scripted test the answer is set before the
 * call is run, and recorded requests are read only afterwards.
 */
#include <gtest/gtest.h>

#include <functional>

#include "client_fixture.h"
#include "logic/conversions/instance_conversions.h"
#include "logic/conversions/settings_conversions.h"
#include "logic/engine_client_error.h"

namespace mirn::testing {
namespace {

namespace v1 = wire::v1;

// Serves both sides of the comparison: replies carry this message, and expectedInstance() converts
// the same one, so a change to its fields needs no change in the cases.
v1::AppInstance wireInstance() {
  v1::AppInstance instance;
  instance.set_id("a1");
  instance.set_name("Docs");
  instance.set_state(v1::INSTANCE_STATE_RUNNING);
  return instance;
}

// Works for any response type with an `instance` field, which lets the calls that return an
// instance share one canned reply.
template <class Response>
Answer replyWithInstance() {
  Response response;
  *response.mutable_instance() = wireInstance();
  return Answer{.messages = {message(response)}};
}

// One row of the table. `method` picks the scripted RPC and also names the test. An `Answer{}`
// with no message stands for a default reply: the StopInstance row expects the conversion of an
// empty instance from it. A row whose `request` lambda is empty checks the result alone, not even
// the number of requests.
struct UnaryCase {
  const char* method;
  Answer answer;
  // Makes the call and checks its result.
  std::function<void(EngineClientFixture&, EngineClient&)> call;
  // Checks the request the engine received.
  std::function<void(const FakeEngine&)> request;
};

// Inherits the fixture for the engine and client, and the parameter interface for GetParam(), so
// that each row runs with a fixture object of its own.
class UnaryCalls : public EngineClientFixture, public ::testing::WithParamInterface<UnaryCase> {};

// Uses EXPECT rather than ASSERT because ASSERT can only return from a void function. With no
// request recorded it hands back a default message, so front() is never called on an empty list
// and the caller's field checks still run.
template <class Request>
Request onlyRequest(const FakeEngine& engine, const std::string& method) {
  const auto requests = engine.requests<Request>(method);
  EXPECT_EQ(requests.size(), 1u);
  return requests.empty() ? Request() : requests.front();
}

TEST_P(UnaryCalls, SendTheRequestAndConvertTheReply) {
  // The answer has to be in place before the call runs, and the recorded request exists only after
  // it, so these three lines depend on their order.
  engine_->script(GetParam().method, {GetParam().answer});
  GetParam().call(*this, *client_);
  GetParam().request(*engine_);
}

// Runs the same rows with their own answer replaced by an error. The exception leaves the row's
// `call` at f.run, so its result checks are not reached, and its `request` check is not used here.
TEST_P(UnaryCalls, PassStatusErrorsOnAndKeepTheConnection) {
  engine_->script(GetParam().method,
                  {Answer{.error = wire::RpcError(grpc::StatusCode::INTERNAL, "Failed to do it: broken")}});
  // A hand-written try block instead of EXPECT_THROW, because the code and the message of the
  // caught error are compared too.
  try {
    GetParam().call(*this, *client_);
    ADD_FAILURE() << "no error";
  } catch (const wire::RpcError& error) {
    EXPECT_EQ(error.code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(error.message(), "Failed to do it: broken");
  }
  // An error status from the engine concerns one call only, so the client must still count as
  // connected afterwards.
  EXPECT_TRUE(connected());
}

// Goes through fromProto itself, so the rows using it prove that the reply's instance is converted
// and returned, not that fromProto maps each field correctly.
AppInstance expectedInstance() { return fromProto(wireInstance()); }

// Sets fields to non-default values, so one lost on the way to or from the wire shows up as an
// inequality.
const ResolvedPort kPort{.containerName = "web", .containerPort = 80, .hostPort = 8080,
                         .protocol_ = ExposedPort::TransportProtocol::tcp, .description = "Web",
                         .isOverridden = true};

// Reply lambdas are called on the spot, so a row stores a finished Answer. The last lambda turns
// the method into the test's suffix, as in
// `Engine/UnaryCalls.SendTheRequestAndConvertTheReply/Ping`. Suffixes must be unique and hold only
// letters, digits and underscores, so a second row for the same method would need another naming
// scheme.
INSTANTIATE_TEST_SUITE_P(
    Engine, UnaryCalls,
    ::testing::Values(
        UnaryCase{"PullImage",
                  [] {
                    v1::PullImageResponse response;
                    response.mutable_image()->set_reference("nginx:1");
                    return Answer{.messages = {message(response)}};
                  }(),
                  [](auto& f, auto& c) { EXPECT_EQ(f.run(c.pullImage("nginx:1")).reference, "nginx:1"); },
                  [](const FakeEngine& e) {
                    EXPECT_EQ(onlyRequest<v1::PullImageRequest>(e, "PullImage").reference(), "nginx:1");
                  }},
        UnaryCase{"CreateInstance", replyWithInstance<v1::CreateInstanceResponse>(),
                  [](auto& f, auto& c) {
                    EXPECT_EQ(f.run(c.createInstance("t", "1.0", "a1", "Docs", "/d", {{"K", "V"}}, {{"web/80/tcp", 9}})),
                              expectedInstance());
                  },
                  [](const FakeEngine& e) {
                    const auto r = onlyRequest<v1::CreateInstanceRequest>(e, "CreateInstance");
                    // Joins five string fields to compare them at once: "t" + "1.0" + "a1" +
                    // "Docs" + "/d". Two swapped arguments would change the joined text.
                    EXPECT_EQ(r.template_id() + r.template_version() + r.instance_id() + r.name() + r.data_path(),
                              "t1.0a1Docs/d");
                    EXPECT_EQ(r.variables().at("K"), "V");
                    EXPECT_EQ(r.port_overrides().at("web/80/tcp"), 9);
                  }},
        UnaryCase{"GetPortConfiguration",
                  [] {
                    v1::GetPortConfigurationResponse response;
                    *response.add_ports() = toProto(kPort);
                    return Answer{.messages = {message(response)}};
                  }(),
                  [](auto& f, auto& c) { EXPECT_EQ(f.run(c.getPortConfiguration("a1")), std::vector{kPort}); },
                  [](const FakeEngine& e) {
                    EXPECT_EQ(onlyRequest<v1::GetPortConfigurationRequest>(e, "GetPortConfiguration").instance_id(),
                              "a1");
                  }},
        UnaryCase{"SetPortConfiguration",
                  [] {
                    v1::SetPortConfigurationResponse response;
                    // Only the flag is set, so the reply has no ports.
                    response.set_restart_required(true);
                    return Answer{.messages = {message(response)}};
                  }(),
                  [](auto& f, auto& c) {
                    // One port is sent and none comes back: the result must be built from the
                    // reply, not echoed from the argument.
                    EXPECT_EQ(f.run(c.setPortConfiguration("a1", {kPort})),
                              (PortConfigurationResult{.ports = {}, .restartRequired = true}));
                  },
                  [](const FakeEngine& e) {
                    const auto r = onlyRequest<v1::SetPortConfigurationRequest>(e, "SetPortConfiguration");
                    // Guards ports(0) below. A failed ASSERT leaves just this lambda, not the test
                    // that called it.
                    ASSERT_EQ(r.ports_size(), 1);
                    // Converting back and comparing with kPort needs toProto and fromProto to be
                    // lossless for these fields.
                    EXPECT_EQ(fromProto(r.ports(0)), kPort);
                  }},
        UnaryCase{"SetEnvConfiguration",
                  [] {
                    v1::SetEnvConfigurationResponse response;
                    response.add_variables()->set_name("MODE");
                    return Answer{.messages = {message(response)}};
                  }(),
                  [](auto& f, auto& c) {
                    const auto result = f.run(c.setEnvConfiguration("a1", {}));
                    ASSERT_EQ(result.variables.size(), 1u);
                    EXPECT_EQ(result.variables[0].name, "MODE");
                    // The reply never sets this flag, and an unset bool reads as false.
                    EXPECT_FALSE(result.restartRequired);
                  },
                  [](const FakeEngine& e) {
                    EXPECT_EQ(onlyRequest<v1::SetEnvConfigurationRequest>(e, "SetEnvConfiguration").instance_id(), "a1");
                  }},
        UnaryCase{"GetResourceConfiguration",
                  [] {
                    v1::GetResourceConfigurationResponse response;
                    // A negative value must come through with its sign, neither clamped nor turned
                    // into a large unsigned number.
                    response.add_resources()->set_memory_mb(-1);
                    return Answer{.messages = {message(response)}};
                  }(),
                  [](auto& f, auto& c) { EXPECT_EQ(f.run(c.getResourceConfiguration("a1")).at(0).memoryMB, -1); },
                  [](const FakeEngine&) {}},
        UnaryCase{"StartInstance", replyWithInstance<v1::StartInstanceResponse>(),
                  [](auto& f, auto& c) { EXPECT_EQ(f.run(c.startInstance("a1")), expectedInstance()); },
                  [](const FakeEngine& e) {
                    EXPECT_EQ(onlyRequest<v1::StartInstanceRequest>(e, "StartInstance").instance_id(), "a1");
                  }},
        UnaryCase{"StopInstance", Answer{},
                  [](auto& f, auto& c) { EXPECT_EQ(f.run(c.stopInstance("a1")), fromProto(v1::AppInstance())); },
                  [](const FakeEngine&) {}},
        UnaryCase{"RemoveInstance", Answer{}, [](auto& f, auto& c) { f.run(c.removeInstance("a1", true)); },
                  [](const FakeEngine& e) {
                    // True is the telling value here: a flag the client forgot to send would read
                    // as false.
                    EXPECT_TRUE(onlyRequest<v1::RemoveInstanceRequest>(e, "RemoveInstance").remove_data());
                  }},
        UnaryCase{"ListInstances",
                  [] {
                    v1::ListInstancesResponse response;
                    *response.add_instances() = wireInstance();
                    // Has nothing but an id, so the conversion must also cope with an instance
                    // whose other fields are unset.
                    response.add_instances()->set_id("b2");
                    return Answer{.messages = {message(response)}};
                  }(),
                  [](auto& f, auto& c) {
                    const auto instances = f.run(c.listInstances());
                    ASSERT_EQ(instances.size(), 2u);
                    EXPECT_EQ(instances[1].id, "b2");
                  },
                  [](const FakeEngine&) {}},
        UnaryCase{"SetAutoStart", replyWithInstance<v1::SetAutoStartResponse>(),
                  [](auto& f, auto& c) { EXPECT_EQ(f.run(c.setAutoStart("a1", true)), expectedInstance()); },
                  [](const FakeEngine& e) {
                    EXPECT_TRUE(onlyRequest<v1::SetAutoStartRequest>(e, "SetAutoStart").auto_start());
                  }},
        UnaryCase{"DismissNotice", replyWithInstance<v1::DismissNoticeResponse>(),
                  [](auto& f, auto& c) { EXPECT_EQ(f.run(c.dismissNotice("a1", "n1")), expectedInstance()); },
                  [](const FakeEngine& e) {
                    EXPECT_EQ(onlyRequest<v1::DismissNoticeRequest>(e, "DismissNotice").notice_id(), "n1");
                  }},
        UnaryCase{"RestoreAllNotices", replyWithInstance<v1::RestoreAllNoticesResponse>(),
                  [](auto& f, auto& c) { EXPECT_EQ(f.run(c.restoreAllNotices("a1")), expectedInstance()); },
                  [](const FakeEngine&) {}},
        UnaryCase{"RenameInstance", replyWithInstance<v1::RenameInstanceResponse>(),
                  [](auto& f, auto& c) { EXPECT_EQ(f.run(c.renameInstance("a1", "New")), expectedInstance()); },
                  [](const FakeEngine& e) {
                    // The reply still says "Docs", so the new name can be seen only in the
                    // request.
                    EXPECT_EQ(onlyRequest<v1::RenameInstanceRequest>(e, "RenameInstance").new_name(), "New");
                  }},
        UnaryCase{"GetLogs",
                  [] {
                    v1::GetLogsResponse response;
                    response.set_logs("a\nb");
                    return Answer{.messages = {message(response)}};
                  }(),
                  [](auto& f, auto& c) { EXPECT_EQ(f.run(c.getLogs("a1", "web", std::int64_t{1} << 33)), "a\nb"); },
                  [](const FakeEngine& e) {
                    const auto r = onlyRequest<v1::GetLogsRequest>(e, "GetLogs");
                    EXPECT_EQ(r.container_name(), "web");
                    // The call asks for 1 << 33 = 8589934592 lines, more than the 32-bit field can
                    // hold, and must be capped at 2147483647. A plain narrowing cast would keep
                    // the low 32 bits and send 0.
                    EXPECT_EQ(r.tail(), std::numeric_limits<std::int32_t>::max());
                  }},
        UnaryCase{"Exec",
                  [] {
                    v1::ExecResponse response;
                    // A non-zero exit code is an ordinary result of the command and must not
                    // become an error.
                    response.set_exit_code(3);
                    response.set_stdout("out");
                    response.set_stderr("err");
                    return Answer{.messages = {message(response)}};
                  }(),
                  [](auto& f, auto& c) {
                    EXPECT_EQ(f.run(c.execCommand("a1", "web", {"ls", "-l"})), (ExecResult{3, "out", "err"}));
                  },
                  [](const FakeEngine& e) {
                    EXPECT_EQ(onlyRequest<v1::ExecRequest>(e, "Exec").command_size(), 2);
                  }},
        UnaryCase{"StartProcess", Answer{}, [](auto& f, auto& c) { f.run(c.startProcess("p1")); },
                  [](const FakeEngine& e) {
                    EXPECT_EQ(onlyRequest<v1::StartProcessRequest>(e, "StartProcess").process_id(), "p1");
                  }},
        UnaryCase{"WaitProcess",
                  [] {
                    v1::WaitProcessResponse response;
                    response.set_exit_code(-9);
                    return Answer{.messages = {message(response)}};
                  }(),
                  [](auto& f, auto& c) { EXPECT_EQ(f.run(c.waitProcess("p1")), -9); }, [](const FakeEngine&) {}},
        UnaryCase{"ResizeProcess", Answer{}, [](auto& f, auto& c) { f.run(c.resizeProcess("p1", 80, 24)); },
                  [](const FakeEngine& e) {
                    const auto r = onlyRequest<v1::ResizeProcessRequest>(e, "ResizeProcess");
                    // Width and height differ, so passing them in the wrong order would fail.
                    EXPECT_EQ(std::pair(r.width(), r.height()), std::pair(80u, 24u));
                  }},
        UnaryCase{"KillProcess", Answer{}, [](auto& f, auto& c) { f.run(c.killProcess("p1", 15)); },
                  [](const FakeEngine& e) {
                    EXPECT_EQ(onlyRequest<v1::KillProcessRequest>(e, "KillProcess").signal(), 15);
                  }},
        UnaryCase{"SetInstanceOrder",
                  [] {
                    v1::SetInstanceOrderResponse response;
                    // Returns fewer ids than were sent, which shows that the result takes the
                    // engine's order and version rather than the caller's list.
                    response.add_instance_ids("b");
                    response.set_order_version(7);
                    return Answer{.messages = {message(response)}};
                  }(),
                  [](auto& f, auto& c) {
                    EXPECT_EQ(f.run(c.setInstanceOrder({"a", "b"})), (InstanceOrderResult{{"b"}, 7}));
                  },
                  [](const FakeEngine& e) {
                    EXPECT_EQ(onlyRequest<v1::SetInstanceOrderRequest>(e, "SetInstanceOrder").instance_ids_size(), 2);
                  }},
        UnaryCase{"Ping",
                  [] {
                    v1::PingResponse response;
                    response.set_version("1.2");
                    response.set_running_instances(-4);
                    return Answer{.messages = {message(response)}};
                  }(),
                  [](auto& f, auto& c) { EXPECT_EQ(f.run(c.ping()), (PingResult{"1.2", -4})); },
                  [](const FakeEngine&) {}},
        UnaryCase{"Shutdown", Answer{}, [](auto& f, auto& c) { f.run(c.shutdownEngine(true)); },
                  [](const FakeEngine& e) {
                    EXPECT_TRUE(onlyRequest<v1::ShutdownRequest>(e, "Shutdown").stop_containers());
                  }},
        UnaryCase{"CheckLocalNetwork",
                  [] {
                    v1::CheckLocalNetworkResponse response;
                    response.set_permission_granted(true);
                    return Answer{.messages = {message(response)}};
                  }(),
                  [](auto& f, auto& c) { EXPECT_TRUE(f.run(c.checkLocalNetwork())); }, [](const FakeEngine&) {}},
        UnaryCase{"GetAppIcon",
                  [] {
                    wire::catalog_v1::GetAppIconResponse response;
                    // The explicit length of 5 keeps the trailing zero byte, where the constructor
                    // without a length would stop after 4. The client must hand on binary data
                    // unchanged, zero byte included.
                    response.set_icon_data(std::string("\x89PNG\0", 5));
                    response.set_mime_type("image/png");
                    return Answer{.messages = {message(response)}};
                  }(),
                  [](auto& f, auto& c) { EXPECT_EQ(f.run(c.getCatalogAppIcon("x")), std::string("\x89PNG\0", 5)); },
                  [](const FakeEngine& e) {
                    EXPECT_EQ(onlyRequest<wire::catalog_v1::GetAppIconRequest>(e, "GetAppIcon").app_id(), "x");
                  }}),
    [](const auto& info) { return std::string(info.param.method); });

using Calls = EngineClientFixture;

// Covers three outcomes: a positive reply, an RPC error and a missing socket. The last two must
// give false and leave a line on stderr instead of throwing.
TEST_F(Calls, ImageExistsNeverFails) {
  v1::ImageExistsResponse yes;
  yes.set_exists(true);
  // The two answers are used up in order, one for each of the first two calls. The third call goes
  // to another client and never reaches this engine.
  engine_->script("ImageExists", {Answer{.messages = {message(yes)}},
                                  Answer{.error = wire::RpcError(grpc::StatusCode::INTERNAL, "boom")}});
  EXPECT_TRUE(run(client_->imageExists("nginx")));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run(client_->imageExists("nginx")));
  EXPECT_FALSE(run(makeClient(root_ + "/none.sock")->imageExists("nginx")));
  // Ends the capture and returns what both failed calls wrote, so it has to come after them.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("imageExists failed: internalError"), std::string::npos) << logged;
  EXPECT_NE(logged.find("imageExists failed: Engine socket not available at " + root_ + "/none.sock"),
            std::string::npos)
      << logged;
}

// No icon is scripted, and missing data must come back as nullopt rather than as an empty string.
TEST_F(Calls, AnEmptyIconIsNone) { EXPECT_EQ(run(client_->getCatalogAppIcon("x")), std::nullopt); }

TEST_F(Calls, ManifestsAreConvertedInOrder) {
  wire::catalog_v1::ListAppsResponse response;
  response.add_apps()->set_id("one");
  response.add_apps()->set_id("two");
  engine_->script("ListApps", {Answer{.messages = {message(response)}}});
  const auto apps = run(client_->listCatalogApps());
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].id + apps[1].id, "onetwo");
}

// The compose document has no empty state, so it comes back wrapped.
std::optional<std::pair<MirnCompose, std::string>> fetchCompose(EngineClientFixture& fixture, EngineClient& client,
                                                                std::string version) {
  // A coroutine lambda keeps its captures in the closure object, not in the coroutine frame.
  // Holding it in a local keeps `client` and `version` valid until run() has returned the result.
  auto fetch = [&client, version]() -> asio::awaitable<std::optional<std::pair<MirnCompose, std::string>>> {
    co_return co_await client.getCatalogCompose("x", version);
  };
  return fixture.run(fetch());
}

wire::catalog_v1::GetComposeResponse composeReply(std::string yaml, std::string version) {
  wire::catalog_v1::GetComposeResponse response;
  response.set_compose_yaml(std::move(yaml));
  response.set_version(std::move(version));
  return response;
}

// The client asks for 1.0.0 and the engine answers with 3.0.0, so the version returned must be the
// one in the reply.
TEST_F(Calls, ComposeIsRepairedDecodedAndComesWithTheEnginesVersion) {
  // The byte 0xFF can't occur in valid UTF-8. It must be replaced with U+FFFD before the YAML is
  // decoded, so that one bad byte doesn't cost the whole document.
  engine_->script("GetCompose", {Answer{.messages = {message(composeReply(
                                            "services:\n  web:\n    image: \"nginx\xFF\"\n", "3.0.0"))}}});
  const auto result = fetchCompose(*this, *client_, "1.0.0");
  ASSERT_TRUE(result);
  const auto& [compose, version] = *result;
  EXPECT_EQ(version, "3.0.0");
  // Stops the test here if the service is absent, since at("web") below would throw.
  ASSERT_EQ(compose.services().count("web"), 1u);
  EXPECT_EQ(compose.services().at("web").image()->rawValue(), "nginx\uFFFD");
  const auto request = engine_->requests<wire::catalog_v1::GetComposeRequest>("GetCompose").at(0);
  EXPECT_EQ(request.app_id() + " " + request.version(), "x 1.0.0");
}

TEST_F(Calls, ComposeDecodeErrorsPassOn) {
  // The bracket is never closed, so the YAML can't be parsed, and the DecodeError must reach the
  // caller through the coroutine and run().
  engine_->script("GetCompose", {Answer{.messages = {message(composeReply("services: [a\n", "1"))}}});
  EXPECT_THROW(fetchCompose(*this, *client_, "1"), DecodeError);
}

TEST_F(Calls, AMissingSocketFailsEveryCall) {
  // Creating the client must succeed even without a socket, as the error is expected only from the
  // calls. One engine call and one catalog call are tried, and both must throw EngineClientError.
  const auto client = makeClient(root_ + "/none.sock");
  EXPECT_THROW(run(client->listInstances()), EngineClientError);
  EXPECT_THROW(run(client->listCatalogApps()), EngineClientError);
}

}  // namespace
}  // namespace mirn::testing
