#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_service_fixture.h"
#include "log_capture.h"

namespace mirn::testing {
namespace {

// A unary call through the generated stub: its status and response.
template <class Response>
struct Answer {
  grpc::Status status;
  Response response;
};

template <class Request, class Response, class Stub>
Answer<Response> unary(Stub& stub,
                       grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                       const Request& request) {
  grpc::ClientContext context;
  Answer<Response> answer;
  answer.status = (stub.*method)(&context, request, &answer.response);
  return answer;
}

using Stub = v1::ContainerEngine::Stub;

TEST_F(EngineServiceTest, PingAnswersTheVersionAndTheRunningCount) {
  const LogCapture log;
  const auto answer = unary(*stub, &Stub::Ping, v1::PingRequest());
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
  EXPECT_EQ(answer.response.version(), "1.0.0");
  EXPECT_EQ(answer.response.running_instances(), 0);
  EXPECT_TRUE(log.waitFor("Ping request received"));
}

// One row per instance-manager method that fails for an id no instance has:
// INTERNAL with the method's prefix and the description, and the error line.
struct FailureRow {
  std::string method;
  std::string requestLine;
  std::string prefix;
  std::function<grpc::Status(Stub&, const std::string& id)> call;
};

template <class Request, class Response>
std::function<grpc::Status(Stub&, const std::string&)> byInstanceId(
    grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
    std::function<void(Request&)> fill = {}) {
  return [method, fill](Stub& stub, const std::string& id) {
    Request request;
    request.set_instance_id(id);
    if (fill) fill(request);
    return unary(stub, method, request).status;
  };
}

TEST_F(EngineServiceTest, AFailedInstanceManagerOperationIsInternalWithThePrefixAndLogged) {
  const std::vector<FailureRow> rows{
      {"SetAutoStart", "SetAutoStart request: nobody, autoStart: true", "Failed to set auto-start: ",
       byInstanceId<v1::SetAutoStartRequest>(&Stub::SetAutoStart,
                                             [](v1::SetAutoStartRequest& r) { r.set_auto_start(true); })},
      {"RenameInstance", "RenameInstance request: nobody, newName: N", "Failed to rename instance: ",
       byInstanceId<v1::RenameInstanceRequest>(&Stub::RenameInstance,
                                               [](v1::RenameInstanceRequest& r) { r.set_new_name("N"); })},
      {"DismissNotice", "DismissNotice request: nobody, noticeId: n1", "Failed to dismiss notice: ",
       byInstanceId<v1::DismissNoticeRequest>(&Stub::DismissNotice,
                                              [](v1::DismissNoticeRequest& r) { r.set_notice_id("n1"); })},
      {"RestoreAllNotices", "RestoreAllNotices request: nobody", "Failed to restore notices: ",
       byInstanceId<v1::RestoreAllNoticesRequest>(&Stub::RestoreAllNotices)},
      {"GetPortConfiguration", "GetPortConfiguration request: nobody", "Failed to get port configuration: ",
       byInstanceId<v1::GetPortConfigurationRequest>(&Stub::GetPortConfiguration)},
      {"SetPortConfiguration", "SetPortConfiguration request: nobody", "Failed to set port configuration: ",
       byInstanceId<v1::SetPortConfigurationRequest>(&Stub::SetPortConfiguration)},
      {"GetEnvConfiguration", "GetEnvConfiguration request: nobody", "Failed to get env configuration: ",
       byInstanceId<v1::GetEnvConfigurationRequest>(&Stub::GetEnvConfiguration)},
      {"SetEnvConfiguration", "SetEnvConfiguration request: nobody", "Failed to set env configuration: ",
       byInstanceId<v1::SetEnvConfigurationRequest>(&Stub::SetEnvConfiguration)},
      {"GetResourceConfiguration", "GetResourceConfiguration request: nobody",
       "Failed to get resource configuration: ",
       byInstanceId<v1::GetResourceConfigurationRequest>(&Stub::GetResourceConfiguration)},
      {"SetResourceConfiguration", "SetResourceConfiguration request: nobody",
       "Failed to set resource configuration: ",
       byInstanceId<v1::SetResourceConfigurationRequest>(&Stub::SetResourceConfiguration)},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.method);
    const LogCapture log;
    const grpc::Status status = row.call(*stub, "nobody");
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), row.prefix + "Instance not found: nobody");
    EXPECT_TRUE(status.error_details().empty());
    EXPECT_TRUE(log.waitFor(row.method + " failed: Instance not found: nobody"));
    EXPECT_NE(log.contents().find(row.requestLine), std::string::npos) << log.contents();
  }
}

TEST_F(EngineServiceTest, RetiredMethodsAreUnimplementedAndLogNothing) {
  const LogCapture log;
  v1::GetEnvHistoryRequest history;
  history.set_instance_id("any");
  const auto historyAnswer = unary(*stub, &Stub::GetEnvHistory, history);
  EXPECT_EQ(historyAnswer.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(historyAnswer.status.error_message(), "Environment variable history has been removed");
  const auto rollbackAnswer = unary(*stub, &Stub::RollbackEnvConfiguration, v1::RollbackEnvConfigurationRequest());
  EXPECT_EQ(rollbackAnswer.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(rollbackAnswer.status.error_message(), "Environment variable rollback has been removed");
  EXPECT_EQ(log.contents(), "");
}

}  // namespace
}  // namespace mirn::testing
