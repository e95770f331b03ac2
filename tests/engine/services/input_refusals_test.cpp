// Requests the engine refuses, through the generated stub: each answers the
// method's error with its exact text and changes nothing, while the instance
// it names runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "container_service_test_peer.h"
#include "engine/instance_store.h"
#include "engine_service_fixture.h"
#include "platform/file_contents.h"
#include "unary_calls.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

// What a refusal must leave as it was.
struct Observed {
  std::vector<AppInstance> instances;
  std::vector<ResolvedPort> ports;
  std::vector<ResolvedEnvironmentVariable> environment;
  // The file's raw text, so that a change on disk shows even if the engine's answers stay the
  // same.
  std::string instanceFile;
  std::string order;
  bool webRunning = false;
  bool dbRunning = false;
  // An exec that is refused must not have started a process first.
  std::size_t processes = 0;

  // Compares all fields, so a field added later is covered without further work.
  friend bool operator==(const Observed&, const Observed&) = default;
};

// Adds a snapshot of everything a refused request might have touched, taken from the client, the
// files and the fake runtime.
class InputRefusalTest : public EngineServiceTest {
 protected:
  Observed observe() {
    const auto running = [this](const std::string& id) {
      const auto record = fakeRuntime->containerRecord(id);
      // One start and no stop means running, one of each means stopped. A container without a
      // record counts as not running.
      return record && record->starts > record->stops;
    };
    // The values are matched to the fields of Observed by position, so the order here must follow
    // the order there. The two running flags are the easiest to swap unnoticed.
    return {call(client().listInstances()),
            call(client().getPortConfiguration("i1")),
            call(client().getEnvConfiguration("i1")),
            readFileContents(dataPath("i1") / InstanceStore::kInstanceFileName),
            readFileContents(dataRoot() / "mirn-order.json"),
            running("i1-web"),
            running("i1-db"),
            fakeRuntime->processIds().size()};
  }
};

// Everything but the name is acceptable, so a refusal can only be due to the name.
v1::EnvironmentVariable overriddenVariable(const std::string& name) {
  v1::EnvironmentVariable variable;
  variable.set_container_name("web");
  variable.set_name(name);
  variable.set_value("x");
  variable.set_is_overridden(true);
  return variable;
}

// Works the same way for ports: host port, protocol and override mark stay fixed, and a row varies
// the container or its port.
v1::PortMapping overriddenPort(const std::string& container, std::int32_t containerPort) {
  v1::PortMapping port;
  port.set_container_name(container);
  port.set_container_port(containerPort);
  port.set_protocol("tcp");
  port.set_host_port(18090);
  port.set_is_overridden(true);
  return port;
}

TEST_F(InputRefusalTest, EachRefusalAnswersItsTextAndChangesNothing) {
  createPair("i1");
  call(client().startInstance("i1"));
  const Observed before = observe();
  // Ends the test if the pair did not come up, since the refusals are meant to be tried on a
  // running instance.
  ASSERT_TRUE(before.webRunning && before.dbRunning);

  struct Row {
    std::string name;
    std::function<grpc::Status()> call;
    std::string message;
  };
  // The template is valid, so only the id or the data path can be at fault.
  const auto create = [this](const std::string& id, const std::string& path) {
    v1::CreateInstanceRequest request;
    request.set_template_id("pair");
    request.set_instance_id(id);
    request.set_name("Other");
    request.set_data_path(path);
    return unary(*stub, &Stub::CreateInstance, request).status;
  };
  const auto setEnvironment = [this](const std::string& name) {
    v1::SetEnvConfigurationRequest request;
    request.set_instance_id("i1");
    *request.add_variables() = overriddenVariable(name);
    return unary(*stub, &Stub::SetEnvConfiguration, request).status;
  };
  const auto setPort = [this](const std::string& container, std::int32_t containerPort) {
    v1::SetPortConfigurationRequest request;
    request.set_instance_id("i1");
    *request.add_ports() = overriddenPort(container, containerPort);
    return unary(*stub, &Stub::SetPortConfiguration, request).status;
  };
  // A name's message is this opening, the name in printable form, and the ending below. A line
  // break in "A\nB" is thus expected as the four characters \x0A, giving A\x0AB.
  const std::string badName = "Invalid environment variable name '";
  const std::string badNameEnd = "' for container 'web': it must not be empty or hold '=', NUL or a line break";
  // The port rows take 0 and 65536, the nearest values outside 1 to 65535. The names and arguments
  // with a NUL are built with an explicit length of 3: from the bare literal the string would end
  // at the NUL and be a harmless "A" or "a".
  const std::vector<Row> rows{
      {"an id in use", [&] { return create("i1", (dataRoot() / "apps" / "other").string()); },
       "Failed to create instance: Instance i1 already exists"},
      {"a relative data path", [&] { return create("i2", "apps/pair-i2"); },
       "Failed to create instance: Invalid data path 'apps/pair-i2': it must be an absolute path"},
      {"an empty environment name", [&] { return setEnvironment(""); },
       "Failed to set env configuration: " + badName + badNameEnd},
      {"an environment name with =", [&] { return setEnvironment("HOME=/evil"); },
       "Failed to set env configuration: " + badName + "HOME=/evil" + badNameEnd},
      {"an environment name with a line break", [&] { return setEnvironment("A\nB"); },
       "Failed to set env configuration: " + badName + "A\\x0AB" + badNameEnd},
      {"an environment name with NUL", [&] { return setEnvironment(std::string("A\0B", 3)); },
       "Failed to set env configuration: " + badName + "A\\x00B" + badNameEnd},
      {"container port 0", [&] { return setPort("web", 0); },
       "Failed to set port configuration: Invalid container port 0 for container 'web': expected 1 to 65535"},
      {"container port 65536", [&] { return setPort("web", 65536); },
       "Failed to set port configuration: Invalid container port 65536 for container 'web': expected 1 to 65535"},
      {"an unknown container's port", [&] { return setPort("nope", 8080); },
       "Failed to set port configuration: Unknown container 'nope' for instance i1"},
      {"an exec argument with NUL",
       [&] {
         v1::ExecRequest request;
         request.set_instance_id("i1");
         request.set_container_name("web");
         request.add_command("echo");
         // The second word of the command; the message counts from 1 and includes "echo", hence
         // "argument 2".
         request.add_command(std::string("a\0b", 3));
         return unary(*stub, &Stub::Exec, request).status;
       },
       "Failed to exec: Invalid command: argument 2 holds a NUL byte"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const grpc::Status status = row.call();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), row.message);
    // Each row is measured against the one snapshot from before the loop, so rows must leave no
    // trace for those after them either.
    EXPECT_TRUE(observe() == before);
  }
  // Neither refused creation may leave its folder behind. The relative path is looked up from the
  // working directory, where it would have been created.
  EXPECT_FALSE(fs::exists(dataRoot() / "apps" / "other"));
  EXPECT_FALSE(fs::exists("apps/pair-i2"));
}

// Outside text put into a reply (a folder name read from disk, a system's
// or a registry's message) is repaired, so the client can read the reply.
TEST_F(InputRefusalTest, TextThatIsNotUtf8ReachesTheClientRepaired) {
  createPair("i1");
  const ContainerServiceTestPeer peer(engine->containerService());
  // A copy to be altered and put back with setInstance, which places text in the engine that no
  // ordinary request would bring there.
  AppInstance instance = peer.instances().at("i1");
  // The bytes ff and fe occur nowhere in UTF-8, so each is replaced by a U+FFFD of its own, two in
  // all.
  instance.dataPath = "/data/pair-\xff\xfe";
  // The reason ends in c3, which opens a two-byte character that never gets its second byte: one
  // replacement.
  instance.portConflicts = {PortConflict{.hostPort = 18081,
                                         .containerName = "web",
                                         .reason = "bind: \xc3",
                                         .protocol_ = ExposedPort::TransportProtocol::tcp}};
  // Here e2 82 are the first two bytes of a three-byte character. Cut off like this they count as
  // one broken piece, so a single U+FFFD stands for both.
  instance.installProgress = InstallProgress{InstallPhase::failed, 0.0, "registry said \xe2\x82"};
  peer.setInstance(instance);

  const auto answer = unary(*stub, &Stub::ListInstances, v1::ListInstancesRequest());
  // A protobuf string must be valid UTF-8, so a single unrepaired field could cost the client the
  // whole list.
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
  ASSERT_EQ(answer.response.instances_size(), 1);
  const v1::AppInstance& listed = answer.response.instances(0);
  EXPECT_EQ(listed.data_path(), "/data/pair-\uFFFD\uFFFD");
  ASSERT_EQ(listed.port_conflicts_size(), 1);
  EXPECT_EQ(listed.port_conflicts(0).reason(), "bind: \uFFFD");
  EXPECT_EQ(listed.install_progress().message(), "registry said \uFFFD");
}

}  // namespace
}  // namespace mirn::testing
