/*
 * Checks how failuresAsInternal turns the outcome of a coroutine into a gRPC status and a log
 * line. Each table row wraps one small coroutine that succeeds or throws; HelperRpcServer runs it
 * as its StartInstance, and the test reads the result through a real stub. Both forms are covered:
 * the one with a logger and method name, and the one that takes only a prefix and logs nothing.
 */
#include "engine/services/failure_mapping.h"

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "helper_rpc_server.h"
#include "log_capture.h"
#include "models/container_error.h"
#include "vantorell/engine/v1/engine.grpc.pb.h"

namespace mirn {
namespace {

namespace v1 = wire::v1;

// Built once and kept until the program ends, so a coroutine may hold on to the reference after
// the call that made it has returned.
const Logger& serviceLogger() {
  static const Logger logger("software.quorvantic.Mirn.ContainerEngine", "EngineService");
  return logger;
}

asio::awaitable<v1::StartInstanceResponse> succeeds() {
  v1::StartInstanceResponse response;
  // The id is the mark by which the test recognises that the response came through unchanged.
  response.mutable_instance()->set_id("a1");
  co_return response;
}

asio::awaitable<v1::StartInstanceResponse> failsWithAnErrorOfTheSystem() {
  throw ContainerError::instanceNotFound("abc");
  // Never reached, but its co_return makes this function a coroutine. The exception is then raised
  // when the result is awaited, inside failuresAsInternal; without it the throw would happen while
  // the argument is still being evaluated, before the wrapper runs.
  co_return v1::StartInstanceResponse();
}

asio::awaitable<v1::StartInstanceResponse> failsWithAnyStdException() {
  throw std::runtime_error("wait failed");
  co_return v1::StartInstanceResponse();
}

asio::awaitable<v1::StartInstanceResponse> throwsSomethingElse() {
  // An int is not derived from std::exception, so a handler for that type does not see it.
  throw 42;
  co_return v1::StartInstanceResponse();
}

struct MappingCase {
  // Becomes the test's name, so it may hold only letters, digits and underscores and must be
  // unique in the table.
  const char* name;
  // Makes a new awaitable on each call, since one can be awaited only once and has to be created
  // while the server handles the request.
  std::function<asio::awaitable<v1::StartInstanceResponse>()> mapped;
  grpc::StatusCode code;
  std::string message;
  // Empty for the failing rows, where no response reaches the client.
  std::string instanceId;
  // The line logged, or nothing.
  std::string logged;
};

class FailureMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(FailureMapping, AnswersAndLogs) {
  const MappingCase& row = GetParam();
  const testing::LogCapture log;
  // The streaming operation stays an empty function, which is fine as long as nobody calls
  // StreamLogs here.
  testing::HelperRpcServer server([&](wire::CallContext&) { return row.mapped(); }, nullptr);
  const auto stub = v1::ContainerEngine::NewStub(server.channel());

  grpc::ClientContext context;
  v1::StartInstanceResponse response;
  const grpc::Status status = stub->StartInstance(&context, v1::StartInstanceRequest(), &response);

  EXPECT_EQ(status.error_code(), row.code);
  EXPECT_EQ(status.error_message(), row.message);
  EXPECT_EQ(response.instance().id(), row.instanceId);
  EXPECT_TRUE(context.GetServerTrailingMetadata().empty());
  if (row.logged.empty()) {
    EXPECT_EQ(log.contents(), "");
  } else {
    // The log is read without waiting, so the line has to be written before the status goes out.
    // The leading space and the final line break pin the level and the end of the message.
    EXPECT_NE(log.contents().find(" error software.quorvantic.Mirn.ContainerEngine/EngineService: " + row.logged + "\n"),
              std::string::npos)
        << log.contents();
  }
}

// The row that throws 42 shows the limit of the mapping: it gets neither prefix nor log line and
// ends as UNKNOWN.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureMapping,
    ::testing::Values(
        MappingCase{"SuccessPassesTheResultOn",
                    [] { return failuresAsInternal(serviceLogger(), "StartInstance", "Failed to start instance: ",
                                                   succeeds()); },
                    grpc::StatusCode::OK, "", "a1", ""},
        MappingCase{"AnErrorOfTheSystemIsInternalWithPrefixAndDescription",
                    [] { return failuresAsInternal(serviceLogger(), "StartInstance", "Failed to start instance: ",
                                                   failsWithAnErrorOfTheSystem()); },
                    grpc::StatusCode::INTERNAL, "Failed to start instance: Instance not found: abc", "",
                    "StartInstance failed: Instance not found: abc"},
        MappingCase{"SomethingNotAnExceptionPassesOnAsUnknown",
                    [] { return failuresAsInternal(serviceLogger(), "StartInstance", "Failed to start instance: ",
                                                   throwsSomethingElse()); },
                    grpc::StatusCode::UNKNOWN, "Service method threw an unknown error.", "", ""},
        MappingCase{"TheUnloggedFormLogsNothing",
                    [] { return failuresAsInternal("Failed to wait for process: ", failsWithAnyStdException()); },
                    grpc::StatusCode::INTERNAL, "Failed to wait for process: wait failed", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirn
