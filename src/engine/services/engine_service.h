// The engine's gRPC service vantorell.engine.v1.ContainerEngine: a thin layer
// over the instance manager. Each method logs its request, converts it,
// awaits one operation of the instance manager (or of a process held in the
// process registry), converts the result and turns failures into statuses.
//
// The service owns the engine's core objects: `create` runs the pending data
// migrations and then makes the process registry's and the instance
// manager's one instance; `initialize` runs the instance manager's start-up.
// Nothing in it changes after construction, so it needs no strand. Instance
// and process operations run detached from the call, so a client that goes
// away drops only the reply, never half an operation.
//
// The methods are defined in engine_unary_methods.cpp,
// engine_process_methods.cpp and engine_stream_methods.cpp.
#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/container_service/container_service.h"
#include "platform/clocks.h"
#include "platform/logger.h"
#include "platform/own_folder.h"
#include "wire/container_engine_service.h"

namespace mirn {

class ProcessRegistry;

namespace runtime {
class ProcessHandle;
}

struct EngineServiceDependencies {
  // What the instance manager is built on.
  ContainerService::Dependencies containerService;
  // Ends the process with the status; the `Shutdown` method calls it once,
  // `shutdownDelay` after its reply. Tests give one that records the call.
  std::function<void(int status)> exitProcess = exitProcessNow;
  // Measured on the continuous clock of `containerService.clocks`.
  ContinuousClock::duration shutdownDelay = std::chrono::milliseconds(100);

  // Flushes stderr and ends the process at once with `_exit`: gRPC's threads
  // still run, and static destructors would race them.
  static void exitProcessNow(int status);
};

class EngineService final : public wire::ContainerEngineSimpleInterface,
                            public std::enable_shared_from_this<EngineService> {
 public:
  // Makes the process registry, runs the pending data migrations of
  // `dataRoot` (resolved and held open by the caller) and makes the instance
  // manager over the same folder. A failing
  // migration fails it with the migration's error, unchanged and unlogged,
  // and nothing more is made.
  static asio::awaitable<std::shared_ptr<EngineService>> create(OwnFolder dataRoot,
                                                                EngineServiceDependencies dependencies);
  EngineService(const EngineService&) = delete;
  EngineService& operator=(const EngineService&) = delete;
  ~EngineService() override;

  // The instance manager's start-up; its failure passes on unchanged.
  asio::awaitable<void> initialize();
  // With `stopContainers`, stops every instance that is not stopped, one
  // after another (a failure is logged and the next one is tried), then
  // removes whatever is left of the engine's containers in the runtime;
  // throws naming what stayed once all was tried.
  asio::awaitable<void> shutdown(bool stopContainers);

  const std::shared_ptr<ContainerService>& containerService() const { return containerService_; }
  const std::shared_ptr<ProcessRegistry>& processRegistry() const { return processRegistry_; }

  // Unary methods of the instance manager (engine_unary_methods.cpp).
  asio::awaitable<wire::v1::PingResponse> ping(const wire::v1::PingRequest& request,
                                               wire::CallContext& context) override;
  asio::awaitable<wire::v1::PullImageResponse> pullImage(const wire::v1::PullImageRequest& request,
                                                         wire::CallContext& context) override;
  asio::awaitable<wire::v1::ImageExistsResponse> imageExists(const wire::v1::ImageExistsRequest& request,
                                                             wire::CallContext& context) override;
  asio::awaitable<wire::v1::CreateInstanceResponse> createInstance(const wire::v1::CreateInstanceRequest& request,
                                                                   wire::CallContext& context) override;
  asio::awaitable<wire::v1::StartInstanceResponse> startInstance(const wire::v1::StartInstanceRequest& request,
                                                                 wire::CallContext& context) override;
  asio::awaitable<wire::v1::StopInstanceResponse> stopInstance(const wire::v1::StopInstanceRequest& request,
                                                               wire::CallContext& context) override;
  asio::awaitable<wire::v1::RemoveInstanceResponse> removeInstance(const wire::v1::RemoveInstanceRequest& request,
                                                                   wire::CallContext& context) override;
  asio::awaitable<wire::v1::ListInstancesResponse> listInstances(const wire::v1::ListInstancesRequest& request,
                                                                 wire::CallContext& context) override;
  asio::awaitable<wire::v1::SetAutoStartResponse> setAutoStart(const wire::v1::SetAutoStartRequest& request,
                                                               wire::CallContext& context) override;
  asio::awaitable<wire::v1::RenameInstanceResponse> renameInstance(const wire::v1::RenameInstanceRequest& request,
                                                                   wire::CallContext& context) override;
  asio::awaitable<wire::v1::DismissNoticeResponse> dismissNotice(const wire::v1::DismissNoticeRequest& request,
                                                                 wire::CallContext& context) override;
  asio::awaitable<wire::v1::RestoreAllNoticesResponse> restoreAllNotices(
      const wire::v1::RestoreAllNoticesRequest& request, wire::CallContext& context) override;
  asio::awaitable<wire::v1::SetInstanceOrderResponse> setInstanceOrder(const wire::v1::SetInstanceOrderRequest& request,
                                                                       wire::CallContext& context) override;
  asio::awaitable<wire::v1::GetLogsResponse> getLogs(const wire::v1::GetLogsRequest& request,
                                                     wire::CallContext& context) override;
  asio::awaitable<wire::v1::ExecResponse> exec(const wire::v1::ExecRequest& request,
                                               wire::CallContext& context) override;
  asio::awaitable<wire::v1::GetPortConfigurationResponse> getPortConfiguration(
      const wire::v1::GetPortConfigurationRequest& request, wire::CallContext& context) override;
  asio::awaitable<wire::v1::SetPortConfigurationResponse> setPortConfiguration(
      const wire::v1::SetPortConfigurationRequest& request, wire::CallContext& context) override;
  asio::awaitable<wire::v1::GetEnvConfigurationResponse> getEnvConfiguration(
      const wire::v1::GetEnvConfigurationRequest& request, wire::CallContext& context) override;
  asio::awaitable<wire::v1::SetEnvConfigurationResponse> setEnvConfiguration(
      const wire::v1::SetEnvConfigurationRequest& request, wire::CallContext& context) override;
  asio::awaitable<wire::v1::GetEnvHistoryResponse> getEnvHistory(const wire::v1::GetEnvHistoryRequest& request,
                                                                 wire::CallContext& context) override;
  asio::awaitable<wire::v1::RollbackEnvConfigurationResponse> rollbackEnvConfiguration(
      const wire::v1::RollbackEnvConfigurationRequest& request, wire::CallContext& context) override;
  asio::awaitable<wire::v1::GetResourceConfigurationResponse> getResourceConfiguration(
      const wire::v1::GetResourceConfigurationRequest& request, wire::CallContext& context) override;
  asio::awaitable<wire::v1::SetResourceConfigurationResponse> setResourceConfiguration(
      const wire::v1::SetResourceConfigurationRequest& request, wire::CallContext& context) override;
  asio::awaitable<wire::v1::CheckLocalNetworkResponse> checkLocalNetwork(
      const wire::v1::CheckLocalNetworkRequest& request, wire::CallContext& context) override;
  // Replies, then ends the process `shutdownDelay` later (engine_service.cpp):
  // INTERNAL naming what stayed when not everything of the containers went.
  asio::awaitable<wire::v1::ShutdownResponse> shutdown(const wire::v1::ShutdownRequest& request,
                                                       wire::CallContext& context) override;

  // Process methods (engine_process_methods.cpp).
  asio::awaitable<wire::v1::StartProcessResponse> startProcess(const wire::v1::StartProcessRequest& request,
                                                               wire::CallContext& context) override;
  asio::awaitable<wire::v1::WaitProcessResponse> waitProcess(const wire::v1::WaitProcessRequest& request,
                                                             wire::CallContext& context) override;
  asio::awaitable<wire::v1::ResizeProcessResponse> resizeProcess(const wire::v1::ResizeProcessRequest& request,
                                                                 wire::CallContext& context) override;
  asio::awaitable<wire::v1::KillProcessResponse> killProcess(const wire::v1::KillProcessRequest& request,
                                                             wire::CallContext& context) override;

  // Server-streaming methods (engine_stream_methods.cpp).
  asio::awaitable<void> installInstance(const wire::v1::InstallInstanceRequest& request,
                                        wire::ResponseWriter<wire::v1::InstallInstanceUpdate>& writer,
                                        wire::CallContext& context) override;
  asio::awaitable<void> streamLogs(const wire::v1::StreamLogsRequest& request,
                                   wire::ResponseWriter<wire::v1::LogEntry>& writer,
                                   wire::CallContext& context) override;
  asio::awaitable<void> streamInstanceState(const wire::v1::StreamInstanceStateRequest& request,
                                            wire::ResponseWriter<wire::v1::InstanceStateUpdate>& writer,
                                            wire::CallContext& context) override;
  asio::awaitable<void> streamAllInstancesState(const wire::v1::StreamAllInstancesStateRequest& request,
                                                wire::ResponseWriter<wire::v1::AllInstancesStateUpdate>& writer,
                                                wire::CallContext& context) override;
  asio::awaitable<void> streamStatistics(const wire::v1::StreamStatisticsRequest& request,
                                         wire::ResponseWriter<wire::v1::InstanceResourceMetrics>& writer,
                                         wire::CallContext& context) override;
  asio::awaitable<void> streamConfigurationChanges(const wire::v1::StreamConfigurationChangesRequest& request,
                                                   wire::ResponseWriter<wire::v1::ConfigurationChangeEvent>& writer,
                                                   wire::CallContext& context) override;

 private:
  EngineService(EngineServiceDependencies dependencies, std::shared_ptr<ProcessRegistry> processRegistry);

  // Awaits an instance-manager operation detached from the call: a failure
  // is logged as "<method> failed: ..." and becomes INTERNAL with `prefix`.
  template <class T>
  asio::awaitable<T> managed(const char* method, const char* prefix, asio::awaitable<T> operation);
  // The registered process, or NOT_FOUND "Process '<id>' not found".
  asio::awaitable<std::shared_ptr<runtime::ProcessHandle>> requireProcess(const std::string& processId,
                                                                          bool forStart = false);

  Logger logger_{"software.quorvantic.Mirn.ContainerEngine", "EngineService"};
  EngineServiceDependencies dependencies_;
  std::shared_ptr<ProcessRegistry> processRegistry_;
  std::shared_ptr<ContainerService> containerService_;
};

}  // namespace mirn
