/*
 * Carries the engine client's calls over one gRPC channel. Each method passes the stub's channel,
 * a path looked up by position in the engine's method table, and the moved request and options to
 * callUnary, or to callServerStreaming along with the handler that reads the stream. The awaitable
 * that comes back is returned unchanged, so no response or error is looked at here. Positions run
 * from 0 to 34 in the order of the definitions. A position is a plain number, so the compiler
 * can't notice one that belongs to another method.
 */
#include "wire/container_engine_client.h"

#include "wire/method_tables.h"
#include "wire/unary_call.h"

#include <string>

namespace mirn::wire {

// An ordinary function, not a coroutine: it returns callUnary's awaitable, and the caller has to
// await or spawn that to get the response.
asio::awaitable<UnaryResponse<v1::PingResponse>> ContainerEngineClientStub::ping(ClientRequest<v1::PingRequest> request,
                                                                                 CallOptions options) {
  // The path is copied into a std::string, so the call gets a name that is separate from the
  // table's storage.
  return callUnary<v1::PingResponse>(client_, std::string(containerEngineMethods[0].path), std::move(request),
                                     std::move(options));
}

// No time limit is added here, so a caller who wants one for a long call sets options.timeout.
asio::awaitable<UnaryResponse<v1::PullImageResponse>> ContainerEngineClientStub::pullImage(
    ClientRequest<v1::PullImageRequest> request, CallOptions options) {
  return callUnary<v1::PullImageResponse>(client_, std::string(containerEngineMethods[1].path), std::move(request),
                                          std::move(options));
}

// The answer is inside the response message, while a failed call is an error in the UnaryResponse.
// Don't read the error as "no such image".
asio::awaitable<UnaryResponse<v1::ImageExistsResponse>> ContainerEngineClientStub::imageExists(
    ClientRequest<v1::ImageExistsRequest> request, CallOptions options) {
  return callUnary<v1::ImageExistsResponse>(client_, std::string(containerEngineMethods[2].path), std::move(request),
                                            std::move(options));
}

// There is no response object to return: the updates go to onResponse, so what the caller wants to
// keep must be taken out by the handler.
asio::awaitable<void> ContainerEngineClientStub::installInstance(
    ClientRequest<v1::InstallInstanceRequest> request, CallOptions options,
    StreamingHandler<v1::InstallInstanceUpdate> onResponse) {
  // Entry 3 is the first streaming one. The explicit type is the type of one update, not of the
  // whole stream.
  return callServerStreaming<v1::InstallInstanceUpdate>(client_, std::string(containerEngineMethods[3].path),
                                                        std::move(request), std::move(options), std::move(onResponse));
}

// A failure status is carried in the UnaryResponse and becomes an RpcError only when a handler
// such as ReturnMessage turns it into one.
asio::awaitable<UnaryResponse<v1::CreateInstanceResponse>> ContainerEngineClientStub::createInstance(
    ClientRequest<v1::CreateInstanceRequest> request, CallOptions options) {
  return callUnary<v1::CreateInstanceResponse>(client_, std::string(containerEngineMethods[4].path), std::move(request),
                                               std::move(options));
}

asio::awaitable<UnaryResponse<v1::StartInstanceResponse>> ContainerEngineClientStub::startInstance(
    ClientRequest<v1::StartInstanceRequest> request, CallOptions options) {
  // Entry 5, next to createInstance's 4: creating and starting are two calls, and the stub doesn't
  // chain them.
  return callUnary<v1::StartInstanceResponse>(client_, std::string(containerEngineMethods[5].path), std::move(request),
                                              std::move(options));
}

// The request is taken by value and moved on, so a caller who passes a named object keeps its own
// copy and can send it again.
asio::awaitable<UnaryResponse<v1::StopInstanceResponse>> ContainerEngineClientStub::stopInstance(
    ClientRequest<v1::StopInstanceRequest> request, CallOptions options) {
  return callUnary<v1::StopInstanceResponse>(client_, std::string(containerEngineMethods[6].path), std::move(request),
                                             std::move(options));
}

// No stopInstance call is sent first; the server decides how to answer for an instance that is
// still running.
asio::awaitable<UnaryResponse<v1::RemoveInstanceResponse>> ContainerEngineClientStub::removeInstance(
    ClientRequest<v1::RemoveInstanceRequest> request, CallOptions options) {
  return callUnary<v1::RemoveInstanceResponse>(client_, std::string(containerEngineMethods[7].path), std::move(request),
                                               std::move(options));
}

asio::awaitable<UnaryResponse<v1::ListInstancesResponse>> ContainerEngineClientStub::listInstances(
    ClientRequest<v1::ListInstancesRequest> request, CallOptions options) {
  // The list arrives as one message, so it has to fit the channel's receive limit, 4 MiB unless
  // the channel sets another.
  return callUnary<v1::ListInstancesResponse>(client_, std::string(containerEngineMethods[8].path), std::move(request),
                                              std::move(options));
}

// The setting travels in the request only; the stub remembers nothing about it.
asio::awaitable<UnaryResponse<v1::SetAutoStartResponse>> ContainerEngineClientStub::setAutoStart(
    ClientRequest<v1::SetAutoStartRequest> request, CallOptions options) {
  return callUnary<v1::SetAutoStartResponse>(client_, std::string(containerEngineMethods[9].path), std::move(request),
                                             std::move(options));
}

// The request's fields aren't checked in this method, so a name that the server won't take shows
// up as the server's answer.
asio::awaitable<UnaryResponse<v1::RenameInstanceResponse>> ContainerEngineClientStub::renameInstance(
    ClientRequest<v1::RenameInstanceRequest> request, CallOptions options) {
  return callUnary<v1::RenameInstanceResponse>(client_, std::string(containerEngineMethods[10].path),
                                               std::move(request), std::move(options));
}

asio::awaitable<UnaryResponse<v1::DismissNoticeResponse>> ContainerEngineClientStub::dismissNotice(
    ClientRequest<v1::DismissNoticeRequest> request, CallOptions options) {
  // Entry 11 here and 12 in restoreAllNotices are neighbours; swapping them would still compile
  // and send each request to the other's path.
  return callUnary<v1::DismissNoticeResponse>(client_, std::string(containerEngineMethods[11].path), std::move(request),
                                              std::move(options));
}

asio::awaitable<UnaryResponse<v1::RestoreAllNoticesResponse>> ContainerEngineClientStub::restoreAllNotices(
    ClientRequest<v1::RestoreAllNoticesRequest> request, CallOptions options) {
  return callUnary<v1::RestoreAllNoticesResponse>(client_, std::string(containerEngineMethods[12].path),
                                                  std::move(request), std::move(options));
}

// Calls made at the same time aren't put in order here. When the last order sent must win, await
// one call before starting the next.
asio::awaitable<UnaryResponse<v1::SetInstanceOrderResponse>> ContainerEngineClientStub::setInstanceOrder(
    ClientRequest<v1::SetInstanceOrderRequest> request, CallOptions options) {
  return callUnary<v1::SetInstanceOrderResponse>(client_, std::string(containerEngineMethods[13].path),
                                                 std::move(request), std::move(options));
}

asio::awaitable<UnaryResponse<v1::GetLogsResponse>> ContainerEngineClientStub::getLogs(
    ClientRequest<v1::GetLogsRequest> request, CallOptions options) {
  // The logs come back in a single message under the same receive limit as listInstances;
  // streamLogs receives them entry by entry instead.
  return callUnary<v1::GetLogsResponse>(client_, std::string(containerEngineMethods[14].path), std::move(request),
                                        std::move(options));
}

asio::awaitable<void> ContainerEngineClientStub::streamLogs(ClientRequest<v1::StreamLogsRequest> request,
                                                            CallOptions options,
                                                            StreamingHandler<v1::LogEntry> onResponse) {
  // The element type is LogEntry, which doesn't follow the method's name, so check it against the
  // service definition when changing either.
  return callServerStreaming<v1::LogEntry>(client_, std::string(containerEngineMethods[15].path), std::move(request),
                                           std::move(options), std::move(onResponse));
}

// Gives one response for one request, so output can't be read piece by piece through this method.
asio::awaitable<UnaryResponse<v1::ExecResponse>> ContainerEngineClientStub::exec(ClientRequest<v1::ExecRequest> request,
                                                                                 CallOptions options) {
  return callUnary<v1::ExecResponse>(client_, std::string(containerEngineMethods[16].path), std::move(request),
                                     std::move(options));
}

asio::awaitable<UnaryResponse<v1::StartProcessResponse>> ContainerEngineClientStub::startProcess(
    ClientRequest<v1::StartProcessRequest> request, CallOptions options) {
  // Entries 17 to 20 are separate unary calls. The stub keeps no handle between them, so whatever
  // links them has to be in the messages.
  return callUnary<v1::StartProcessResponse>(client_, std::string(containerEngineMethods[17].path), std::move(request),
                                             std::move(options));
}

// If options.timeout runs out, the call ends with a deadline error. That tells about the call and
// not about how the process ended.
asio::awaitable<UnaryResponse<v1::WaitProcessResponse>> ContainerEngineClientStub::waitProcess(
    ClientRequest<v1::WaitProcessRequest> request, CallOptions options) {
  return callUnary<v1::WaitProcessResponse>(client_, std::string(containerEngineMethods[18].path), std::move(request),
                                            std::move(options));
}

asio::awaitable<UnaryResponse<v1::ResizeProcessResponse>> ContainerEngineClientStub::resizeProcess(
    ClientRequest<v1::ResizeProcessRequest> request, CallOptions options) {
  // Entry 19. Resizes started together aren't ordered by the stub, so the caller has to await each
  // one where the order matters.
  return callUnary<v1::ResizeProcessResponse>(client_, std::string(containerEngineMethods[19].path), std::move(request),
                                              std::move(options));
}

asio::awaitable<UnaryResponse<v1::KillProcessResponse>> ContainerEngineClientStub::killProcess(
    ClientRequest<v1::KillProcessRequest> request, CallOptions options) {
  // Entry 20. A waitProcess call already under way is a call of its own, and this method doesn't
  // touch it.
  return callUnary<v1::KillProcessResponse>(client_, std::string(containerEngineMethods[20].path), std::move(request),
                                            std::move(options));
}

// The three state and statistics streams, entries 21 to 23, differ in path and in update type; the
// handler's type must match the latter.
asio::awaitable<void> ContainerEngineClientStub::streamInstanceState(
    ClientRequest<v1::StreamInstanceStateRequest> request, CallOptions options,
    StreamingHandler<v1::InstanceStateUpdate> onResponse) {
  return callServerStreaming<v1::InstanceStateUpdate>(client_, std::string(containerEngineMethods[21].path),
                                                      std::move(request), std::move(options), std::move(onResponse));
}

asio::awaitable<void> ContainerEngineClientStub::streamAllInstancesState(
    ClientRequest<v1::StreamAllInstancesStateRequest> request, CallOptions options,
    StreamingHandler<v1::AllInstancesStateUpdate> onResponse) {
  // Entry 22 delivers AllInstancesStateUpdate, not the InstanceStateUpdate of entry 21.
  return callServerStreaming<v1::AllInstancesStateUpdate>(client_, std::string(containerEngineMethods[22].path),
                                                          std::move(request), std::move(options),
                                                          std::move(onResponse));
}

// A timeout covers the whole stream, not the gap between two metrics, so a stream meant to stay
// open should leave it unset.
asio::awaitable<void> ContainerEngineClientStub::streamStatistics(
    ClientRequest<v1::StreamStatisticsRequest> request, CallOptions options,
    StreamingHandler<v1::InstanceResourceMetrics> onResponse) {
  return callServerStreaming<v1::InstanceResourceMetrics>(client_, std::string(containerEngineMethods[23].path),
                                                          std::move(request), std::move(options),
                                                          std::move(onResponse));
}

asio::awaitable<UnaryResponse<v1::GetPortConfigurationResponse>> ContainerEngineClientStub::getPortConfiguration(
    ClientRequest<v1::GetPortConfigurationRequest> request, CallOptions options) {
  // Getters and setters alternate from here: 24 and 25 for ports, 26 and 27 for the environment,
  // 30 and 31 for resources.
  return callUnary<v1::GetPortConfigurationResponse>(client_, std::string(containerEngineMethods[24].path),
                                                     std::move(request), std::move(options));
}

// Reading with getPortConfiguration and then writing here takes two calls, so another client's
// change can land between them.
asio::awaitable<UnaryResponse<v1::SetPortConfigurationResponse>> ContainerEngineClientStub::setPortConfiguration(
    ClientRequest<v1::SetPortConfigurationRequest> request, CallOptions options) {
  return callUnary<v1::SetPortConfigurationResponse>(client_, std::string(containerEngineMethods[25].path),
                                                     std::move(request), std::move(options));
}

asio::awaitable<UnaryResponse<v1::GetEnvConfigurationResponse>> ContainerEngineClientStub::getEnvConfiguration(
    ClientRequest<v1::GetEnvConfigurationRequest> request, CallOptions options) {
  return callUnary<v1::GetEnvConfigurationResponse>(client_, std::string(containerEngineMethods[26].path),
                                                    std::move(request), std::move(options));
}

// Nothing is merged on this side: the server receives just what the request holds.
asio::awaitable<UnaryResponse<v1::SetEnvConfigurationResponse>> ContainerEngineClientStub::setEnvConfiguration(
    ClientRequest<v1::SetEnvConfigurationRequest> request, CallOptions options) {
  return callUnary<v1::SetEnvConfigurationResponse>(client_, std::string(containerEngineMethods[27].path),
                                                    std::move(request), std::move(options));
}

// Entries 28 and 29 sit between the environment pair and the resource pair, and break the
// alternation of getters and setters.
asio::awaitable<UnaryResponse<v1::GetEnvHistoryResponse>> ContainerEngineClientStub::getEnvHistory(
    ClientRequest<v1::GetEnvHistoryRequest> request, CallOptions options) {
  return callUnary<v1::GetEnvHistoryResponse>(client_, std::string(containerEngineMethods[28].path), std::move(request),
                                              std::move(options));
}

asio::awaitable<UnaryResponse<v1::RollbackEnvConfigurationResponse>>
ContainerEngineClientStub::rollbackEnvConfiguration(ClientRequest<v1::RollbackEnvConfigurationRequest> request,
                                                    CallOptions options) {
  // Entry 29 has its own path; a rollback isn't put together here from getEnvHistory and
  // setEnvConfiguration.
  return callUnary<v1::RollbackEnvConfigurationResponse>(client_, std::string(containerEngineMethods[29].path),
                                                         std::move(request), std::move(options));
}

asio::awaitable<UnaryResponse<v1::GetResourceConfigurationResponse>>
ContainerEngineClientStub::getResourceConfiguration(ClientRequest<v1::GetResourceConfigurationRequest> request,
                                                    CallOptions options) {
  return callUnary<v1::GetResourceConfigurationResponse>(client_, std::string(containerEngineMethods[30].path),
                                                         std::move(request), std::move(options));
}

asio::awaitable<UnaryResponse<v1::SetResourceConfigurationResponse>>
ContainerEngineClientStub::setResourceConfiguration(ClientRequest<v1::SetResourceConfigurationRequest> request,
                                                    CallOptions options) {
  // Entry 31 is the last of the setters; 32, right after it, is a streaming method and needs the
  // other call function.
  return callUnary<v1::SetResourceConfigurationResponse>(client_, std::string(containerEngineMethods[31].path),
                                                         std::move(request), std::move(options));
}

// Delivers ConfigurationChangeEvent messages for as long as the handler runs; the unary setters
// above don't report through it on this side.
asio::awaitable<void> ContainerEngineClientStub::streamConfigurationChanges(
    ClientRequest<v1::StreamConfigurationChangesRequest> request, CallOptions options,
    StreamingHandler<v1::ConfigurationChangeEvent> onResponse) {
  return callServerStreaming<v1::ConfigurationChangeEvent>(client_, std::string(containerEngineMethods[32].path),
                                                           std::move(request), std::move(options),
                                                           std::move(onResponse));
}

// Sends an ordinary request to the engine. The stub's channel isn't closed, so client_ stays
// usable as an object afterwards.
asio::awaitable<UnaryResponse<v1::ShutdownResponse>> ContainerEngineClientStub::shutdown(
    ClientRequest<v1::ShutdownRequest> request, CallOptions options) {
  return callUnary<v1::ShutdownResponse>(client_, std::string(containerEngineMethods[33].path), std::move(request),
                                         std::move(options));
}

asio::awaitable<UnaryResponse<v1::CheckLocalNetworkResponse>> ContainerEngineClientStub::checkLocalNetwork(
    ClientRequest<v1::CheckLocalNetworkRequest> request, CallOptions options) {
  // The last position. An entry inserted into the table earlier shifts this one and the others
  // behind the insertion, and their numbers must be changed with it.
  return callUnary<v1::CheckLocalNetworkResponse>(client_, std::string(containerEngineMethods[34].path),
                                                  std::move(request), std::move(options));
}

}  // namespace mirn::wire
