/*
 * Drives the engine and catalog client stubs over a Unix socket against a recording service in the
 * same process. A test scripts the service's answer, runs stub calls to completion with
 * runAwaitable, then checks what the caller got, what the service recorded, or both. Unary calls
 * yield the message, a handler's value or a full response, while streaming calls pass a
 * StreamingResponse to a handler and end when it does. Failed calls surface as RpcError with a
 * gRPC status code, whether the cause is bad metadata, an unparsable answer, a failed status, a
 * deadline or a missing socket.
 */
#include "wire/catalog_service_client.h"
#include "wire/container_engine_client.h"
#include "wire/rpc_error.h"

#include "recording_service.h"
#include "rpc_harness.h"

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirn::wire {
namespace {

using testing::RecordedCall;
using testing::ScriptedAnswer;

// Stream handler that collects messages until next() gives an empty optional at the normal end. A
// failed stream throws from next() instead, and the messages read so far are lost with the
// coroutine.
template <typename M>
asio::awaitable<std::vector<M>> readToEnd(StreamingResponse<M>& response) {
  std::vector<M> messages;
  while (auto message = co_await response.next()) messages.push_back(std::move(*message));
  co_return messages;
}

class ClientTest : public ::testing::Test {
 protected:
  // Members are built top down and destroyed in reverse: the directory must exist before the host
  // opens a socket in it, and the service must outlive the host that uses it.
  testing::ShortTempDir dir_;
  testing::RecordingService service_;
  testing::ServerHost host_{service_, dir_.socketTarget()};
  std::shared_ptr<grpc::Channel> channel_ = testing::connect(dir_.socketTarget());
  ContainerEngineClientStub engine_{channel_};
  CatalogServiceClientStub catalog_{channel_};

  void answerAll(ScriptedAnswer answer) {
    service_.setAnswer([answer](const std::string&) { return answer; });
  }
};

TEST_F(ClientTest, EveryNamedCallReachesItsPathWithOneEmptyMessageAndNoCustomMetadata) {
  // Each entry pairs a method name with a stub call. The lambdas capture nothing, which matters
  // for coroutines: a capture would live in the closure, not in the coroutine frame, while the
  // stub reference is a parameter and stays usable as long as the stub does.
  const std::vector<std::pair<std::string, std::function<asio::awaitable<void>(ContainerEngineClientStub&)>>>
      engineCalls{
          {"Ping",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> { co_await stub.ping(v1::PingRequest{}); }},
          {"PullImage",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.pullImage(v1::PullImageRequest{});
           }},
          {"ImageExists",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.imageExists(v1::ImageExistsRequest{});
           }},
          {"InstallInstance",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             // A streaming method needs a handler as well. Reading to the end lets the stream
             // finish by itself; a handler that returned early would cancel the call.
             co_await stub.installInstance(v1::InstallInstanceRequest{}, readToEnd<v1::InstallInstanceUpdate>);
           }},
          {"CreateInstance",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.createInstance(v1::CreateInstanceRequest{});
           }},
          {"StartInstance",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.startInstance(v1::StartInstanceRequest{});
           }},
          {"StopInstance",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.stopInstance(v1::StopInstanceRequest{});
           }},
          {"RemoveInstance",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.removeInstance(v1::RemoveInstanceRequest{});
           }},
          {"ListInstances",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.listInstances(v1::ListInstancesRequest{});
           }},
          {"SetAutoStart",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.setAutoStart(v1::SetAutoStartRequest{});
           }},
          {"RenameInstance",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.renameInstance(v1::RenameInstanceRequest{});
           }},
          {"DismissNotice",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.dismissNotice(v1::DismissNoticeRequest{});
           }},
          {"RestoreAllNotices",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.restoreAllNotices(v1::RestoreAllNoticesRequest{});
           }},
          {"SetInstanceOrder",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.setInstanceOrder(v1::SetInstanceOrderRequest{});
           }},
          {"GetLogs",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.getLogs(v1::GetLogsRequest{});
           }},
          {"StreamLogs",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.streamLogs(v1::StreamLogsRequest{}, readToEnd<v1::LogEntry>);
           }},
          {"Exec",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> { co_await stub.exec(v1::ExecRequest{}); }},
          {"StartProcess",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.startProcess(v1::StartProcessRequest{});
           }},
          {"WaitProcess",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.waitProcess(v1::WaitProcessRequest{});
           }},
          {"ResizeProcess",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.resizeProcess(v1::ResizeProcessRequest{});
           }},
          {"KillProcess",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.killProcess(v1::KillProcessRequest{});
           }},
          {"StreamInstanceState",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.streamInstanceState(v1::StreamInstanceStateRequest{}, readToEnd<v1::InstanceStateUpdate>);
           }},
          {"StreamAllInstancesState",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.streamAllInstancesState(v1::StreamAllInstancesStateRequest{},
                                                   readToEnd<v1::AllInstancesStateUpdate>);
           }},
          {"StreamStatistics",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.streamStatistics(v1::StreamStatisticsRequest{}, readToEnd<v1::InstanceResourceMetrics>);
           }},
          {"GetPortConfiguration",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.getPortConfiguration(v1::GetPortConfigurationRequest{});
           }},
          {"SetPortConfiguration",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.setPortConfiguration(v1::SetPortConfigurationRequest{});
           }},
          {"GetEnvConfiguration",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.getEnvConfiguration(v1::GetEnvConfigurationRequest{});
           }},
          {"SetEnvConfiguration",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.setEnvConfiguration(v1::SetEnvConfigurationRequest{});
           }},
          {"GetEnvHistory",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.getEnvHistory(v1::GetEnvHistoryRequest{});
           }},
          {"RollbackEnvConfiguration",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.rollbackEnvConfiguration(v1::RollbackEnvConfigurationRequest{});
           }},
          {"GetResourceConfiguration",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.getResourceConfiguration(v1::GetResourceConfigurationRequest{});
           }},
          {"SetResourceConfiguration",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.setResourceConfiguration(v1::SetResourceConfigurationRequest{});
           }},
          {"StreamConfigurationChanges",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.streamConfigurationChanges(v1::StreamConfigurationChangesRequest{},
                                                      readToEnd<v1::ConfigurationChangeEvent>);
           }},
          {"Shutdown",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.shutdown(v1::ShutdownRequest{});
           }},
          {"CheckLocalNetwork",
           [](ContainerEngineClientStub& stub) -> asio::awaitable<void> {
             co_await stub.checkLocalNetwork(v1::CheckLocalNetworkRequest{});
           }},
      };
  const std::vector<std::pair<std::string, std::function<asio::awaitable<void>(CatalogServiceClientStub&)>>>
      catalogCalls{
          {"ListApps",
           [](CatalogServiceClientStub& stub) -> asio::awaitable<void> {
             co_await stub.listApps(catalog_v1::ListAppsRequest{});
           }},
          {"GetCompose",
           [](CatalogServiceClientStub& stub) -> asio::awaitable<void> {
             co_await stub.getCompose(catalog_v1::GetComposeRequest{});
           }},
          {"GetAppIcon",
           [](CatalogServiceClientStub& stub) -> asio::awaitable<void> {
             co_await stub.getAppIcon(catalog_v1::GetAppIconRequest{});
           }},
      };
  std::vector<std::string> expectedPaths;
  // Each runAwaitable returns only when its call is over, so the service records the calls one
  // after another in table order: first the engine's, then the catalog's.
  for (const auto& [method, call] : engineCalls) {
    testing::runAwaitable(call(engine_));
    // gRPC paths have the form /package.Service/Method, so the entry name must match the method's
    // spelling in the schema, as in Ping, not the C++ spelling ping.
    expectedPaths.push_back("/vantorell.engine.v1.ContainerEngine/" + method);
  }
  for (const auto& [method, call] : catalogCalls) {
    testing::runAwaitable(call(catalog_));
    expectedPaths.push_back("/vantorell.catalog.v1.CatalogService/" + method);
  }
  std::vector<std::string> paths;
  for (const RecordedCall& call : service_.calls()) {
    paths.push_back(call.path);
    // One element holding an empty string means one message of zero bytes, which is what a request
    // with nothing set encodes to. A call that sent no message would give an empty vector.
    EXPECT_EQ(call.requests, std::vector<std::string>{""}) << call.path;
    EXPECT_EQ(testing::customMetadata(call.metadata), Metadata{}) << call.path;
  }
  EXPECT_EQ(paths, expectedPaths);
}

TEST_F(ClientTest, UnaryCallReturnsExactlyTheMessageSent) {
  v1::PingResponse sent;
  sent.set_version("9.9");
  sent.set_running_instances(3);
  // In order: the messages, the final status, the leading metadata and the trailing metadata. A
  // fifth value of true, used further down, keeps the call open after the messages.
  answerAll({{sent.SerializeAsString()}, grpc::Status::OK, {}, {}});
  const v1::PingResponse received = testing::runAwaitable(engine_.ping(v1::PingRequest{}));
  // Generated messages have no equality operator, so the serialized bytes are compared.
  EXPECT_EQ(received.SerializeAsString(), sent.SerializeAsString());
}

TEST_F(ClientTest, FailedStatusRaisesTheRpcErrorWithItsTrailers) {
  answerAll({{},
             grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Environment variable history has been removed"),
             {},
             {{"why", "retired"}}});
  try {
    testing::runAwaitable(engine_.getEnvHistory(v1::GetEnvHistoryRequest{}));
    FAIL() << "no error";
  } catch (const RpcError& error) {
    EXPECT_EQ(error.code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(error.message(), "Environment variable history has been removed");
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(error.metadata(), (Metadata{{"why", "retired"}}));
    EXPECT_EQ(error.cause(), nullptr);
  }
}

TEST_F(ClientTest, HandlerValueOrErrorPassesThrough) {
  answerAll({{}, grpc::Status(grpc::StatusCode::INTERNAL, "boom"), {{"lead", "1"}}, {}});
  // The status is INTERNAL, yet nothing throws: the handler receives the whole response and reads
  // just its leading metadata, so its return value becomes the result of the call.
  const Metadata leading = testing::runAwaitable(
      engine_.stopInstance(v1::StopInstanceRequest{}, {}, {},
                           [](UnaryResponse<v1::StopInstanceResponse> response) { return response.initialMetadata; }));
  EXPECT_EQ(leading, (Metadata{{"lead", "1"}}));

  // A type of its own shows that the handler's exception arrives unchanged; if it were wrapped in
  // an RpcError, EXPECT_THROW would not match.
  struct HandlerError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  EXPECT_THROW(testing::runAwaitable(
                   catalog_.getCompose(catalog_v1::GetComposeRequest{}, {}, {},
                                       [](UnaryResponse<catalog_v1::GetComposeResponse>) -> asio::awaitable<int> {
                                         throw HandlerError("mine");
                                         // Never reached, but co_return is what makes this lambda
                                         // a coroutine, so the throw happens when it is awaited
                                         // rather than when it is called.
                                         co_return 0;
                                       })),
               HandlerError);

  // This overload takes the request together with its metadata and does not throw for a failed
  // status: the result is a variant, which holds the RpcError here.
  ClientRequest<v1::PingRequest> request{v1::PingRequest{}, {}};
  const auto full = testing::runAwaitable(engine_.ping(request, CallOptions{}));
  ASSERT_TRUE(std::holds_alternative<RpcError>(full.result));
  EXPECT_EQ(std::get<RpcError>(full.result).code(), grpc::StatusCode::INTERNAL);
}

TEST_F(ClientTest, MetadataKeepsItsOrderPerKey) {
  // The explicit length is needed because the first byte is zero, and a plain C string would end
  // there. The -bin suffix on its key lets gRPC carry arbitrary bytes.
  const std::string binary("\x00\xff\n", 3);
  testing::runAwaitable(
      engine_.ping(v1::PingRequest{}, {{"k", "1"}, {"b", "x"}, {"k", "2"}, {"raw-bin", binary}, {"k", "3"}}));
  ASSERT_EQ(service_.calls().size(), 1U);
  const Metadata received = testing::customMetadata(service_.calls()[0].metadata);
  // The keys arrive sorted, so b comes before k although it was sent after the first k. Within k
  // the order sent survives: 1, 2, 3, even with other keys in between.
  EXPECT_EQ(received, (Metadata{{"b", "x"}, {"k", "1"}, {"k", "2"}, {"k", "3"}, {"raw-bin", binary}}));
}

TEST_F(ClientTest, MetadataGrpcCannotSendIsRefusedBeforeTheCall) {
  // gRPC metadata keys are lower case and may not contain a colon, and a value may hold a line
  // break only under a -bin key.
  for (const auto& [key, value] : Metadata{{"Upper", "v"}, {"", "v"}, {"a:b", "v"}, {"text", "line\nbreak"}}) {
    SCOPED_TRACE(key);
    try {
      testing::runAwaitable(engine_.ping(v1::PingRequest{}, {{key, value}}));
      // ADD_FAILURE does not return, so the remaining pairs are still tried.
      ADD_FAILURE() << "no error";
    } catch (const RpcError& error) {
      EXPECT_EQ(error.code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_NE(error.message().find("\"" + key + "\""), std::string::npos) << error.message();
    }
  }
  EXPECT_THROW(
      testing::runAwaitable(engine_.streamLogs(v1::StreamLogsRequest{}, {{"Bad", "v"}}, {}, readToEnd<v1::LogEntry>)),
      RpcError);
  // Nothing was recorded, so the refusals, the streaming one included, came before a request
  // reached the service.
  EXPECT_TRUE(service_.calls().empty());
}

TEST_F(ClientTest, UnparsableResponseIsInvalidArgument) {
  // Encodes field 1 with length 1 and the byte 0xff, which is not valid UTF-8. The status is OK,
  // so the error can only come from parsing on the client. Both calls below get this same answer.
  answerAll({{"\x0a\x01\xff"}, grpc::Status::OK, {}, {}});
  const std::string expected = "Can't deserialize to message of type Vantorell_Engine_V1_";
  try {
    testing::runAwaitable(engine_.ping(v1::PingRequest{}));
    ADD_FAILURE() << "no error";
  } catch (const RpcError& error) {
    EXPECT_EQ(error.code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(error.message(), expected + "PingResponse.");
  }
  try {
    testing::runAwaitable(engine_.streamLogs(v1::StreamLogsRequest{}, readToEnd<v1::LogEntry>));
    ADD_FAILURE() << "no error";
  } catch (const RpcError& error) {
    EXPECT_EQ(error.code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(error.message(), expected + "LogEntry.");
  }
}

TEST_F(ClientTest, StreamDeliversMessagesThenTheFailedEnd) {
  v1::LogEntry entry;
  entry.set_line("hello");
  // The second message is zero bytes long, which is a valid entry with an empty line. It must
  // reach the handler and not be taken for the end of the stream.
  answerAll({{entry.SerializeAsString(), ""},
             grpc::Status(grpc::StatusCode::NOT_FOUND, "Container log not found"),
             {},
             {{"t", "1"}}});
  std::vector<std::string> lines;
  Metadata trailers;
  try {
    testing::runAwaitable(engine_.streamLogs(v1::StreamLogsRequest{},
                                             [&](StreamingResponse<v1::LogEntry>& response) -> asio::awaitable<void> {
                                               try {
                                                 while (auto message = co_await response.next())
                                                   lines.push_back(message->line());
                                               } catch (const RpcError&) {
                                                 trailers = response.trailingMetadata();
                                                 // Rethrown so that the call itself fails too;
                                                 // swallowing the error would end the handler
                                                 // normally.
                                                 throw;
                                               }
                                             }));
    ADD_FAILURE() << "no error";
  } catch (const RpcError& error) {
    EXPECT_EQ(error.code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(error.metadata(), (Metadata{{"t", "1"}}));
  }
  // Both messages were delivered before the error, because the failed status is raised only after
  // the last message has been read.
  EXPECT_EQ(lines, (std::vector<std::string>{"hello", ""}));
  EXPECT_EQ(trailers, (Metadata{{"t", "1"}}));
}

TEST_F(ClientTest, HandlerStoppingEarlyCancelsTheStream) {
  // The service keeps the stream open after three messages. The handler reads one and returns, and
  // that return is what must cancel the call.
  answerAll({{"", "", ""}, grpc::Status::OK, {}, {}, true});
  const std::size_t read = testing::runAwaitable(engine_.streamStatistics(
      v1::StreamStatisticsRequest{},
      [](StreamingResponse<v1::InstanceResourceMetrics>& response) -> asio::awaitable<std::size_t> {
        co_await response.next();
        co_return 1;
      }));
  EXPECT_EQ(read, 1U);
  // The service learns of the cancel on its own time, so the flag is polled instead of read once.
  EXPECT_TRUE(testing::eventually([&] { return service_.calls().size() == 1 && service_.calls()[0].cancelled; }));
}

TEST_F(ClientTest, CancelledCallerCancelsTheStream) {
  answerAll({{}, grpc::Status::OK, {}, {}, true});
  testing::Event stop;
  auto call = std::async(std::launch::async, [&] {
    using namespace asio::experimental::awaitable_operators;
    // The closure is a temporary, but it lives until the end of this full expression, and
    // runAwaitable has finished the coroutine by then.
    testing::runAwaitable([&]() -> asio::awaitable<void> {
      // Asio's || operator completes when either side succeeds and cancels the other, so setting
      // stop cancels a stream that is still waiting in next().
      co_await (engine_.streamConfigurationChanges(v1::StreamConfigurationChangesRequest{},
                                                   readToEnd<v1::ConfigurationChangeEvent>) ||
                stop.wait());
    }());
  });
  // Waits for the call to arrive; if stop were set earlier, the stream might be cancelled before
  // the service had recorded anything.
  ASSERT_TRUE(testing::eventually([&] { return service_.calls().size() == 1; }));
  stop.set();
  call.get();
  EXPECT_TRUE(testing::eventually([&] { return service_.calls()[0].cancelled; }));
}

TEST_F(ClientTest, TimeoutGivesDeadlineExceeded) {
  answerAll({{}, grpc::Status::OK, {}, {}, true});
  CallOptions options;
  // The service holds the call open, so its OK status never arrives and the 50 ms limit is what
  // ends the call. The gzip setting must not change that outcome.
  options.timeout = std::chrono::milliseconds(50);
  options.compression = Compression::gzip;
  try {
    testing::runAwaitable(engine_.waitProcess(v1::WaitProcessRequest{}, {}, options));
    ADD_FAILURE() << "no error";
  } catch (const RpcError& error) {
    EXPECT_EQ(error.code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
}

// Has its own suite name because GoogleTest does not allow TEST and TEST_F in one suite. The stub
// is built outside the try, so the error must come from the call.
TEST(Client, MissingSocketGivesUnavailable) {
  const testing::ShortTempDir dir;
  ContainerEngineClientStub stub(testing::connect("unix:" + dir.path() + "/missing.sock"));
  try {
    testing::runAwaitable(stub.ping(v1::PingRequest{}));
    ADD_FAILURE() << "no error";
  } catch (const RpcError& error) {
    EXPECT_EQ(error.code(), grpc::StatusCode::UNAVAILABLE);
  }
}

}  // namespace
}  // namespace mirn::wire
