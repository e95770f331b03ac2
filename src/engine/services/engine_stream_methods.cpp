// The server-streaming methods of the engine's gRPC service: each obtains one
// source stream of the instance manager or of a container log and pumps it to
// the client, one message per element, until the source ends (status OK) or
// the client goes away. None of their sources fails; a client that falls
// behind a source's bound has its call ended with RESOURCE_EXHAUSTED.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/services/engine_service.h"
#include "engine/services/stream_pump.h"
#include "logic/container_log.h"
#include "logic/conversions/instance_conversions.h"
#include "logic/conversions/metrics_conversions.h"
#include "logic/conversions/scalar_conversions.h"
#include "logic/conversions/stream_conversions.h"
#include "wire/install_instance_id.h"
#include "wire/rpc_error.h"

namespace mirn {

asio::awaitable<void> EngineService::installInstance(const wire::v1::InstallInstanceRequest& request,
                                                     wire::ResponseWriter<wire::v1::InstallInstanceUpdate>& writer,
                                                     wire::CallContext& context) {
  logger_.info("InstallInstance request: " + request.name() + " (template: " + request.template_id() + ")");
  std::vector<InstallEnvironmentOverride> environmentOverrides;
  for (const auto& entry : request.environment_overrides()) {
    environmentOverrides.push_back({entry.container_name(), entry.key(), entry.value()});
  }
  // An id of the wrong length fails here, before any update, unconverted.
  const Uuid instanceId = wire::installInstanceId(request);
  // The install runs in the instance manager's own task: a client that
  // leaves ends this call, not the install.
  AsyncStream<InstallProgressUpdate> updates = containerService_->installInstance(
      request.template_id(), request.template_version(), request.name(), instanceId,
      {request.port_overrides().begin(), request.port_overrides().end()}, std::move(environmentOverrides),
      {request.variable_values().begin(), request.variable_values().end()}, request.start_immediately());
  auto convert = [](const InstallProgressUpdate& update) { return toProto(update); };
  co_await pumpStream(std::move(updates), convert, writer, context);
}

asio::awaitable<void> EngineService::streamLogs(const wire::v1::StreamLogsRequest& request,
                                                wire::ResponseWriter<wire::v1::LogEntry>& writer,
                                                wire::CallContext& context) {
  logger_.info("StreamLogs request: " + request.instance_id() + "/" + request.container_name());
  const std::shared_ptr<ContainerLog> log =
      co_await containerService_->getContainerLog(request.instance_id(), request.container_name());
  if (!log) throw wire::RpcError(grpc::StatusCode::NOT_FOUND, "Container log not found");
  AsyncStream<std::string> lines = co_await log->subscribe();
  // Stamped when forwarded, not when the container wrote the line.
  auto convert = [clocks = dependencies_.containerService.clocks](const std::string& line) {
    wire::v1::LogEntry entry;
    entry.set_line(line);
    entry.set_timestamp(toProtoTime(clocks->wallNow()));
    return entry;
  };
  co_await pumpStream(std::move(lines), convert, writer, context, "Log follower fell behind; follow again");
}

asio::awaitable<void> EngineService::streamInstanceState(const wire::v1::StreamInstanceStateRequest& request,
                                                         wire::ResponseWriter<wire::v1::InstanceStateUpdate>& writer,
                                                         wire::CallContext& context) {
  logger_.info("StreamInstanceState request: " + request.instance_id());
  // Subscribed before the first read: every update from here on arrives.
  const std::shared_ptr<InstanceStateStream> stream = co_await containerService_->getStateStream(request.instance_id());
  auto convert = [](const InstanceStateUpdate& update) { return toProto(update); };
  co_await pumpStream(stream->subscribe(), convert, writer, context);
}

asio::awaitable<void> EngineService::streamAllInstancesState(
    const wire::v1::StreamAllInstancesStateRequest&, wire::ResponseWriter<wire::v1::AllInstancesStateUpdate>& writer,
    wire::CallContext& context) {
  logger_.info("StreamAllInstancesState request - global subscription started");
  // The first message is the current list; whatever a later broadcast was
  // about, it reads as an update.
  auto convert = [first = true](const AllInstancesSnapshot& snapshot) mutable {
    const char* eventType = first ? "initial_state" : "instance_updated";
    first = false;
    return toProto(snapshot, eventType);
  };
  co_await pumpStream(containerService_->subscribeToAllInstanceStates(), std::move(convert), writer, context);
}

asio::awaitable<void> EngineService::streamStatistics(const wire::v1::StreamStatisticsRequest& request,
                                                      wire::ResponseWriter<wire::v1::InstanceResourceMetrics>& writer,
                                                      wire::CallContext& context) {
  logger_.info("StreamStatistics request for: " + request.instance_id());
  auto convert = [](const InstanceResourceMetrics& metrics) { return toProto(metrics); };
  co_await pumpStream(containerService_->subscribeToStatistics(request.instance_id()), convert, writer, context);
}

asio::awaitable<void> EngineService::streamConfigurationChanges(
    const wire::v1::StreamConfigurationChangesRequest& request,
    wire::ResponseWriter<wire::v1::ConfigurationChangeEvent>& writer, wire::CallContext& context) {
  auto convert = [](const ConfigurationChangeEvent& event) { return toProto(event); };
  co_await pumpStream(containerService_->subscribeToConfigurationChanges(request.instance_id()), convert, writer,
                      context);
}

}  // namespace mirn
