// The real `mirn` binary run as a process against a scripted fake engine on
// a real socket, with a data root and XDG folders of its own.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "logic/conversions/instance_conversions.h"
#include "program_run.h"
#include "rpc_harness.h"
#include "sample_instances.h"

namespace mirn::cli::testing {

namespace v1 = wire::v1;
using mirn::testing::Answer;
using mirn::testing::FakeEngine;
using mirn::testing::message;

class MirnProcess : public ::testing::Test {
 public:
  MirnProcess() {
    for (const char* folder : {"config", "data", "cache", "home"}) std::filesystem::create_directories(root_ + "/" + folder);
  }

  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> variables{{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                                 {"HOME", root_ + "/home"},
                                                 {"MIRN_PREFIX", root_},
                                                 {"XDG_CONFIG_HOME", root_ + "/config"},
                                                 {"XDG_DATA_HOME", root_ + "/data"},
                                                 {"XDG_CACHE_HOME", root_ + "/cache"},
                                                 {"TZ", "UTC"}};
    for (const auto& [name, value] : extraEnvironment_) variables[name] = value;
    return variables;
  }

  // Set for every later run of the tool, such as MIRN_LOG_LEVEL.
  void setEnvironment(const std::string& name, const std::string& value) { extraEnvironment_[name] = value; }

  ProgramResult mirn(std::vector<std::string> arguments, const std::string& input = "") const {
    arguments.insert(arguments.begin(), MIRN_BINARY);
    return runProgram(arguments, environment(), input);
  }

  // The shell command that runs `mirn` with the same environment.
  std::string mirnCommand(const std::vector<std::string>& arguments) const {
    std::string command = "env -i";
    for (const auto& [name, value] : environment()) command += " " + shellQuoted(name + "=" + value);
    command += " " + shellQuoted(MIRN_BINARY);
    for (const auto& argument : arguments) command += " " + shellQuoted(argument);
    return command;
  }

  // The engine answers ListInstances with these instances from now on.
  void scriptInstances(const std::vector<AppInstance>& instances) {
    v1::ListInstancesResponse response;
    for (const auto& instance : instances) *response.add_instances() = toProto(instance);
    engine_->script("ListInstances", {Answer{.messages = {message(response)}}});
  }

  template <class Response>
  void scriptInstanceReply(const std::string& method, const AppInstance& instance) {
    Response response;
    *response.mutable_instance() = toProto(instance);
    engine_->script(method, {Answer{.messages = {message(response)}}});
  }

  // A socket file that nothing listens behind, as an engine that died leaves.
  static void makeSocketFileWithoutListener(const std::string& path) {
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(socket);
  }

  void scriptError(const std::string& method, grpc::StatusCode code, const std::string& text) {
    engine_->script(method, {Answer{.error = wire::RpcError(code, text)}});
  }

  std::map<std::string, std::string> extraEnvironment_;
  wire::testing::ShortTempDir directory_;
  std::string root_ = directory_.path();
  std::unique_ptr<FakeEngine> engine_ = std::make_unique<FakeEngine>(root_);
};

// One run of the tool: its arguments, what the engine answers beyond the
// instance list, and what the run prints, returns and sends.
struct CommandCase {
  const char* name;
  std::vector<std::string> arguments;
  std::function<void(MirnProcess&)> script;
  int status;
  std::string out;
  std::string err;
  // Checks what the engine received.
  std::function<void(const FakeEngine&)> received;
};

// A check that the engine received each method `count` times.
inline std::function<void(const FakeEngine&)> calls(std::map<std::string, std::size_t> counts) {
  return [counts](const FakeEngine& engine) {
    for (const auto& [method, count] : counts) EXPECT_EQ(engine.callCount(method), count) << method;
  };
}

// A process test over a table of `CommandCase`s.
class CommandCaseTest : public MirnProcess, public ::testing::WithParamInterface<CommandCase> {
 protected:
  void runCase() {
    if (GetParam().script) GetParam().script(*this);
    const auto result = mirn(GetParam().arguments);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.err, GetParam().err);
    EXPECT_EQ(result.status, GetParam().status);
    if (GetParam().received) GetParam().received(*engine_);
  }
};

}  // namespace mirn::cli::testing
