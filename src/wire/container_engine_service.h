// The server side of vantorell.engine.v1.ContainerEngine: an implementation of
// `ContainerEngineSimpleInterface` serves every method of the service once its
// routes are registered with the router.
#pragma once

#include "vantorell/engine/v1/engine.pb.h"
#include "wire/call_context.h"
#include "wire/response_writer.h"
#include "wire/router.h"

#include <asio/awaitable.hpp>

#include <memory>

namespace mirn::wire {

namespace v1 = ::vantorell::engine::v1;

// Operations take the request message and the call's context; server-streaming
// ones also take the writer of their response messages, and the stream ends
// when they return. An RpcError thrown ends the call with its status; any
// other error ends it with UNKNOWN and is not sent.
class ContainerEngineSimpleInterface {
 public:
  // Lets an implementation be destroyed correctly through a pointer to this interface.
  virtual ~ContainerEngineSimpleInterface() = default;

  // The request and context arrive by reference, and a coroutine's frame keeps references, not
  // copies. Whoever calls an operation has to keep both objects alive until the awaitable has
  // finished, not just until the call returns. An asio awaitable also starts its body only when it
  // is awaited or spawned, so calling the function alone does no work.
  virtual asio::awaitable<v1::PingResponse> ping(const v1::PingRequest& request, CallContext& context) = 0;
  // Unary, so the caller hears nothing until the coroutine returns its single response; there is
  // no writer here to report progress with, unlike in installInstance.
  virtual asio::awaitable<v1::PullImageResponse> pullImage(const v1::PullImageRequest& request,
                                                           CallContext& context) = 0;
  virtual asio::awaitable<v1::ImageExistsResponse> imageExists(const v1::ImageExistsRequest& request,
                                                               CallContext& context) = 0;
  // Returns no value, so whatever the caller should learn about the install has to go out as
  // InstallInstanceUpdate messages before the coroutine returns, or as a thrown RpcError. The id
  // for the new instance can be read from the request with installInstanceId, which picks a random
  // one when the field is empty.
  virtual asio::awaitable<void> installInstance(const v1::InstallInstanceRequest& request,
                                                ResponseWriter<v1::InstallInstanceUpdate>& writer,
                                                CallContext& context) = 0;
  virtual asio::awaitable<v1::CreateInstanceResponse> createInstance(const v1::CreateInstanceRequest& request,
                                                                     CallContext& context) = 0;
  virtual asio::awaitable<v1::StartInstanceResponse> startInstance(const v1::StartInstanceRequest& request,
                                                                   CallContext& context) = 0;
  virtual asio::awaitable<v1::StopInstanceResponse> stopInstance(const v1::StopInstanceRequest& request,
                                                                 CallContext& context) = 0;
  virtual asio::awaitable<v1::RemoveInstanceResponse> removeInstance(const v1::RemoveInstanceRequest& request,
                                                                     CallContext& context) = 0;
  virtual asio::awaitable<v1::ListInstancesResponse> listInstances(const v1::ListInstancesRequest& request,
                                                                   CallContext& context) = 0;
  virtual asio::awaitable<v1::SetAutoStartResponse> setAutoStart(const v1::SetAutoStartRequest& request,
                                                                 CallContext& context) = 0;
  virtual asio::awaitable<v1::RenameInstanceResponse> renameInstance(const v1::RenameInstanceRequest& request,
                                                                     CallContext& context) = 0;
  virtual asio::awaitable<v1::DismissNoticeResponse> dismissNotice(const v1::DismissNoticeRequest& request,
                                                                   CallContext& context) = 0;
  virtual asio::awaitable<v1::RestoreAllNoticesResponse> restoreAllNotices(const v1::RestoreAllNoticesRequest& request,
                                                                           CallContext& context) = 0;
  virtual asio::awaitable<v1::SetInstanceOrderResponse> setInstanceOrder(const v1::SetInstanceOrderRequest& request,
                                                                         CallContext& context) = 0;
  // Gives its result as one GetLogsResponse, so everything it reports has to be gathered before it
  // returns; streamLogs can send entries one at a time instead.
  virtual asio::awaitable<v1::GetLogsResponse> getLogs(const v1::GetLogsRequest& request, CallContext& context) = 0;
  // Each message written is a single LogEntry. The stream stays open for as long as this coroutine
  // is unfinished, so an implementation that follows a log has to stay suspended between entries
  // and not return.
  virtual asio::awaitable<void> streamLogs(const v1::StreamLogsRequest& request, ResponseWriter<v1::LogEntry>& writer,
                                           CallContext& context) = 0;
  // Answers with one response in one call, while startProcess, waitProcess, resizeProcess and
  // killProcess spread their work over separate calls.
  virtual asio::awaitable<v1::ExecResponse> exec(const v1::ExecRequest& request, CallContext& context) = 0;
  // This and the next three operations are independent calls, each with its own request and
  // context. Whatever is needed to reach a started process later has to outlive this coroutine,
  // because its locals and its references to the request end with the call.
  virtual asio::awaitable<v1::StartProcessResponse> startProcess(const v1::StartProcessRequest& request,
                                                                 CallContext& context) = 0;
  // Being a coroutine, it can suspend until it has an answer without holding a thread; a blocking
  // wait in the body would stall the thread that runs it, and with it other coroutines there.
  virtual asio::awaitable<v1::WaitProcessResponse> waitProcess(const v1::WaitProcessRequest& request,
                                                               CallContext& context) = 0;
  virtual asio::awaitable<v1::ResizeProcessResponse> resizeProcess(const v1::ResizeProcessRequest& request,
                                                                   CallContext& context) = 0;
  virtual asio::awaitable<v1::KillProcessResponse> killProcess(const v1::KillProcessRequest& request,
                                                               CallContext& context) = 0;
  // The writer's template argument fixes the message type of the stream: InstanceStateUpdate here,
  // AllInstancesStateUpdate in the next operation. The two are therefore not interchangeable,
  // although their signatures look alike.
  virtual asio::awaitable<void> streamInstanceState(const v1::StreamInstanceStateRequest& request,
                                                    ResponseWriter<v1::InstanceStateUpdate>& writer,
                                                    CallContext& context) = 0;
  virtual asio::awaitable<void> streamAllInstancesState(const v1::StreamAllInstancesStateRequest& request,
                                                        ResponseWriter<v1::AllInstancesStateUpdate>& writer,
                                                        CallContext& context) = 0;
  // The streamed type is InstanceResourceMetrics, which does not follow the method's name; the
  // route and any client have to use that type.
  virtual asio::awaitable<void> streamStatistics(const v1::StreamStatisticsRequest& request,
                                                 ResponseWriter<v1::InstanceResourceMetrics>& writer,
                                                 CallContext& context) = 0;
  virtual asio::awaitable<v1::GetPortConfigurationResponse> getPortConfiguration(
      const v1::GetPortConfigurationRequest& request, CallContext& context) = 0;
  // Replies with its own response type, so a caller learns of a failure through the call's status
  // when an RpcError is thrown, or through whatever the response carries.
  virtual asio::awaitable<v1::SetPortConfigurationResponse> setPortConfiguration(
      const v1::SetPortConfigurationRequest& request, CallContext& context) = 0;
  virtual asio::awaitable<v1::GetEnvConfigurationResponse> getEnvConfiguration(
      const v1::GetEnvConfigurationRequest& request, CallContext& context) = 0;
  virtual asio::awaitable<v1::SetEnvConfigurationResponse> setEnvConfiguration(
      const v1::SetEnvConfigurationRequest& request, CallContext& context) = 0;
  virtual asio::awaitable<v1::GetEnvHistoryResponse> getEnvHistory(const v1::GetEnvHistoryRequest& request,
                                                                   CallContext& context) = 0;
  // Keeps its place between getEnvHistory and getResourceConfiguration, as row 29 of the table
  // does between rows 28 and 30.
  virtual asio::awaitable<v1::RollbackEnvConfigurationResponse> rollbackEnvConfiguration(
      const v1::RollbackEnvConfigurationRequest& request, CallContext& context) = 0;
  virtual asio::awaitable<v1::GetResourceConfigurationResponse> getResourceConfiguration(
      const v1::GetResourceConfigurationRequest& request, CallContext& context) = 0;
  virtual asio::awaitable<v1::SetResourceConfigurationResponse> setResourceConfiguration(
      const v1::SetResourceConfigurationRequest& request, CallContext& context) = 0;
  // The last streaming operation. As with the others, returning ends the stream, so an
  // implementation that reports later changes has to keep the coroutine alive while it waits for
  // them.
  virtual asio::awaitable<void> streamConfigurationChanges(const v1::StreamConfigurationChangesRequest& request,
                                                           ResponseWriter<v1::ConfigurationChangeEvent>& writer,
                                                           CallContext& context) = 0;
  // The response exists only once the coroutine returns it, so an implementation that ended the
  // process inside the body would leave the caller without an answer.
  virtual asio::awaitable<v1::ShutdownResponse> shutdown(const v1::ShutdownRequest& request, CallContext& context) = 0;
  // Matches row 34, the last one. A new operation needs a pure virtual function here, a table row
  // with the array size raised, and a registration call; every concrete implementation must then
  // override it before it can be instantiated.
  virtual asio::awaitable<v1::CheckLocalNetworkResponse> checkLocalNetwork(const v1::CheckLocalNetworkRequest& request,
                                                                           CallContext& context) = 0;
};

// Adds one route per method, in table order.
void registerRoutes(Router& router, std::shared_ptr<ContainerEngineSimpleInterface> service);

}  // namespace mirn::wire
