// The unary methods of the engine's gRPC service that call the instance
// manager, and the few that answer by themselves.
//
// g++ 12: an awaitable passed in a co_await expression is named first.
#include <algorithm>
#include <map>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "engine/local_network_probe.h"
#include "engine/services/detached_operation.h"
#include "engine/services/engine_service.h"
#include "engine/services/failure_mapping.h"
#include "logic/conversions/container_conversions.h"
#include "logic/conversions/instance_conversions.h"
#include "logic/conversions/settings_conversions.h"
#include "platform/unicode.h"
#include "wire/rpc_error.h"

namespace mirn {
namespace {

// Turns the flag into text because std::string has no operator+ for a bool; removeInstance and
// setAutoStart use it to build their log lines.
std::string trueOrFalse(bool flag) { return flag ? "true" : "false"; }

// Copies a protobuf map field into a std::map. The value type is read from the field's own
// mapped_type, so one template serves both the variables and the port overrides of createInstance.
// Protobuf leaves the iteration order of its maps unspecified; the copy is sorted by key. An empty
// field gives an empty map.
template <class Message>
std::map<std::string, typename Message::mapped_type> toMap(const Message& entries) {
  return {entries.begin(), entries.end()};
}

// Converts a repeated field into a vector of models in the same order. Model appears only in the
// return type, so it cannot be deduced and each call must name it, as in
// modelsOf<ResolvedPort>(...). The fromProto overload is picked by the type of the entry, and its
// result must convert to Model.
template <class Model, class Entries>
std::vector<Model> modelsOf(const Entries& entries) {
  std::vector<Model> models;
  models.reserve(entries.size());
  for (const auto& entry : entries) models.push_back(fromProto(entry));
  return models;
}

// The way back from modelsOf: appends one converted entry per model, in order, and leaves entries
// already in the field where they are. Add() returns a pointer to a new element that the field
// owns, so nothing has to be freed here. The callers pass a field of a fresh response, so that the
// reply holds exactly the models given.
template <class Entries, class Models>
void addAll(Entries& entries, const Models& models) {
  for (const auto& model : models) *entries.Add() = toProto(model);
}

}  // namespace

// The operation holds the service: a client that leaves does not end it.
template <class T>
asio::awaitable<T> EngineService::managed(const char* method, const char* prefix, asio::awaitable<T> operation) {
  // Keeps the service, and with it logger_, alive while this coroutine is suspended;
  // failuresAsInternal takes the logger by reference and needs it to outlive the operation. The
  // service must be owned by a shared_ptr, since shared_from_this throws std::bad_weak_ptr
  // otherwise. As an asio awaitable starts lazily, this line runs when the caller awaits managed,
  // not when it calls it.
  const auto self = shared_from_this();
  // The failure mapping is wrapped inside what runDetached gets, so logging the failure is part of
  // the detached operation. If a start throws an exception whose what() is "no such image", the
  // log gets "StartInstance failed: no such image" and the caller gets INTERNAL with "Failed to
  // start instance: no such image". A successful result passes through unchanged.
  co_return co_await runDetached(failuresAsInternal(logger_, method, prefix, std::move(operation)));
}

// Answers with a version and the number of running instances. The list is awaited directly rather
// than through managed, so a failure to list makes the ping fail too, and without a prefix or a
// log line from here.
asio::awaitable<wire::v1::PingResponse> EngineService::ping(const wire::v1::PingRequest&, wire::CallContext&) {
  logger_.debug("Ping request received");
  const std::vector<AppInstance> instances = co_await containerService_->listInstances();
  wire::v1::PingResponse response;
  // A fixed text, not derived from the build: it changes only when it is edited here.
  response.set_version("1.0.0");
  // Counts only instances in the running state: three instances of which two are running give 2,
  // and an empty list gives 0. count_if returns a signed type that is wider than 32 bits on 64-bit
  // platforms, hence the explicit narrowing.
  response.set_running_instances(static_cast<std::int32_t>(std::count_if(
      instances.begin(), instances.end(), [](const AppInstance& instance) { return instance.state == InstanceState::running; })));
  co_return response;
}

// Shows the shape shared by the methods that go through managed: log the request, create the
// operation, await it with the method's name for the log and a prefix for the client, then convert
// the result into the response. A failure leaves at the co_await, so no half-filled response is
// ever returned.
asio::awaitable<wire::v1::PullImageResponse> EngineService::pullImage(const wire::v1::PullImageRequest& request,
                                                                      wire::CallContext&) {
  logger_.info("PullImage request: " + request.reference());
  auto operation = containerService_->pullImage(request.reference());
  const ImageInfo image = co_await managed("PullImage", "Failed to pull image: ", std::move(operation));
  wire::v1::PullImageResponse response;
  *response.mutable_image() = toProto(image);
  co_return response;
}

// A plain query, awaited without managed. An answer of false travels as a normal response and not
// as an error status, so clients must read the field and not only the status.
asio::awaitable<wire::v1::ImageExistsResponse> EngineService::imageExists(const wire::v1::ImageExistsRequest& request,
                                                                          wire::CallContext&) {
  logger_.debug("ImageExists request: " + request.reference());
  wire::v1::ImageExistsResponse response;
  response.set_exists(co_await containerService_->imageExists(request.reference()));
  co_return response;
}

asio::awaitable<wire::v1::CreateInstanceResponse> EngineService::createInstance(
    const wire::v1::CreateInstanceRequest& request, wire::CallContext&) {
  logger_.info("CreateInstance request: " + request.name());
  // Unset request fields reach the manager as their protobuf defaults, so an absent name and an
  // empty one look the same here. The two map fields are converted while the arguments are
  // evaluated, before managed is involved.
  auto operation = containerService_->createInstance(request.template_id(), request.template_version(),
                                                     request.instance_id(), request.name(), request.data_path(),
                                                     toMap(request.variables()), toMap(request.port_overrides()));
  const AppInstance instance = co_await managed("CreateInstance", "Failed to create instance: ", std::move(operation));
  wire::v1::CreateInstanceResponse response;
  *response.mutable_instance() = toProto(instance);
  co_return response;
}

asio::awaitable<wire::v1::StartInstanceResponse> EngineService::startInstance(
    const wire::v1::StartInstanceRequest& request, wire::CallContext&) {
  logger_.info("StartInstance request: " + request.instance_id());
  auto operation = containerService_->startInstance(request.instance_id());
  // The response is built from the instance the operation returns, so it shows the state after the
  // start rather than the one before the request.
  const AppInstance instance = co_await managed("StartInstance", "Failed to start instance: ", std::move(operation));
  wire::v1::StartInstanceResponse response;
  *response.mutable_instance() = toProto(instance);
  co_return response;
}

asio::awaitable<wire::v1::StopInstanceResponse> EngineService::stopInstance(const wire::v1::StopInstanceRequest& request,
                                                                            wire::CallContext&) {
  logger_.info("StopInstance request: " + request.instance_id());
  auto operation = containerService_->stopInstance(request.instance_id());
  // Through managed, a client that disconnects while the stop is under way does not cut it short;
  // it only misses the answer.
  const AppInstance instance = co_await managed("StopInstance", "Failed to stop instance: ", std::move(operation));
  wire::v1::StopInstanceResponse response;
  *response.mutable_instance() = toProto(instance);
  co_return response;
}

asio::awaitable<wire::v1::RemoveInstanceResponse> EngineService::removeInstance(
    const wire::v1::RemoveInstanceRequest& request, wire::CallContext&) {
  // Logs the removeData flag as well as the id, so that the log tells a removal that was asked to
  // delete the data from one that was not.
  logger_.info("RemoveInstance request: " + request.instance_id() + ", removeData: " + trueOrFalse(request.remove_data()));
  auto operation = containerService_->removeInstance(request.instance_id(), request.remove_data());
  // The operation has no result, so T is deduced as void; the co_return co_await in managed and
  // failuresAsInternal is valid for void too. The empty response below therefore means success,
  // and a failure has already left here as an exception.
  co_await managed("RemoveInstance", "Failed to remove instance: ", std::move(operation));
  co_return wire::v1::RemoveInstanceResponse();
}

asio::awaitable<wire::v1::ListInstancesResponse> EngineService::listInstances(const wire::v1::ListInstancesRequest&,
                                                                              wire::CallContext&) {
  logger_.debug("ListInstances request");
  // Awaited directly, as in ping: a failure goes on as it was thrown, without the INTERNAL prefix
  // that managed adds. The instances keep the order in which the manager returns them.
  const std::vector<AppInstance> instances = co_await containerService_->listInstances();
  wire::v1::ListInstancesResponse response;
  addAll(*response.mutable_instances(), instances);
  co_return response;
}

asio::awaitable<wire::v1::SetAutoStartResponse> EngineService::setAutoStart(const wire::v1::SetAutoStartRequest& request,
                                                                            wire::CallContext&) {
  logger_.info("SetAutoStart request: " + request.instance_id() + ", autoStart: " + trueOrFalse(request.auto_start()));
  // The flag is passed as an absolute value, not as a toggle, so repeating a request asks for the
  // same setting again.
  auto operation = containerService_->setAutoStart(request.instance_id(), request.auto_start());
  const AppInstance instance = co_await managed("SetAutoStart", "Failed to set auto-start: ", std::move(operation));
  wire::v1::SetAutoStartResponse response;
  *response.mutable_instance() = toProto(instance);
  co_return response;
}

asio::awaitable<wire::v1::RenameInstanceResponse> EngineService::renameInstance(
    const wire::v1::RenameInstanceRequest& request, wire::CallContext&) {
  logger_.info("RenameInstance request: " + request.instance_id() + ", newName: " + request.new_name());
  auto operation = containerService_->renameInstance(request.instance_id(), request.new_name());
  // Takes the instance from the result, so the client sees the name as the manager returned it and
  // not an echo of new_name.
  const AppInstance instance = co_await managed("RenameInstance", "Failed to rename instance: ", std::move(operation));
  wire::v1::RenameInstanceResponse response;
  *response.mutable_instance() = toProto(instance);
  co_return response;
}

asio::awaitable<wire::v1::DismissNoticeResponse> EngineService::dismissNotice(
    const wire::v1::DismissNoticeRequest& request, wire::CallContext&) {
  logger_.info("DismissNotice request: " + request.instance_id() + ", noticeId: " + request.notice_id());
  auto operation = containerService_->dismissNotice(request.instance_id(), request.notice_id());
  const AppInstance instance = co_await managed("DismissNotice", "Failed to dismiss notice: ", std::move(operation));
  wire::v1::DismissNoticeResponse response;
  *response.mutable_instance() = toProto(instance);
  co_return response;
}

asio::awaitable<wire::v1::RestoreAllNoticesResponse> EngineService::restoreAllNotices(
    const wire::v1::RestoreAllNoticesRequest& request, wire::CallContext&) {
  logger_.info("RestoreAllNotices request: " + request.instance_id());
  // Takes no notice id, unlike dismissNotice: the request addresses the instance as a whole.
  auto operation = containerService_->restoreAllNotices(request.instance_id());
  const AppInstance instance =
      co_await managed("RestoreAllNotices", "Failed to restore notices: ", std::move(operation));
  wire::v1::RestoreAllNoticesResponse response;
  *response.mutable_instance() = toProto(instance);
  co_return response;
}

asio::awaitable<wire::v1::SetInstanceOrderResponse> EngineService::setInstanceOrder(
    const wire::v1::SetInstanceOrderRequest& request, wire::CallContext&) {
  // Logs only the number of ids, which keeps the line short however many instances are ordered.
  logger_.info("SetInstanceOrder request: " + std::to_string(request.instance_ids_size()) + " IDs");
  // Copies the ids out of the request into a vector of its own, which can then be moved into the
  // operation. Duplicates and unknown ids are not filtered here.
  std::vector<std::string> order(request.instance_ids().begin(), request.instance_ids().end());
  auto operation = containerService_->setInstanceOrder(std::move(order));
  const InstanceOrderResult result =
      co_await managed("SetInstanceOrder", "Failed to set instance order: ", std::move(operation));
  wire::v1::SetInstanceOrderResponse response;
  // Fills the reply from the result and not from the request, so an order that the manager settled
  // differently is the one the client sees, together with the version that belongs to it.
  for (const std::string& id : result.order) response.add_instance_ids(id);
  response.set_order_version(result.orderVersion);
  co_return response;
}

asio::awaitable<wire::v1::GetLogsResponse> EngineService::getLogs(const wire::v1::GetLogsRequest& request,
                                                                  wire::CallContext&) {
  logger_.debug("GetLogs request: " + request.instance_id() + "/" + request.container_name());
  // The cast fixes the argument as a signed 64-bit integer whatever integer type the protobuf
  // field has. A tail of zero gets no special treatment here.
  auto operation = containerService_->getLogs(request.instance_id(), request.container_name(),
                                              static_cast<std::int64_t>(request.tail()));
  const std::string logs = co_await managed("GetLogs", "Failed to get logs: ", std::move(operation));
  wire::v1::GetLogsResponse response;
  // Container output can be any bytes, while a protobuf string must be valid UTF-8. The lossy
  // decoding keeps one bad byte from spoiling the whole reply, at the price that the text may
  // differ from the raw output.
  response.set_logs(decodeUtf8Lossily(logs));
  co_return response;
}

// Runs a command and answers once, after it has ended, with the whole output and the exit code. A
// command that exits with 3 is still a successful call whose exit_code is 3; only an exception
// from the operation becomes INTERNAL.
asio::awaitable<wire::v1::ExecResponse> EngineService::exec(const wire::v1::ExecRequest& request,
                                                            wire::CallContext& context) {
  // The command stays out of the log: command lines carry passwords.
  logger_.debug("Exec request: " + request.instance_id() + "/" + request.container_name());
  std::vector<std::string> command(request.command().begin(), request.command().end());
  // The operation runs to the process's end whatever the client does; a
  // client that goes (Ctrl-C, a timeout) leaves the output without a reader,
  // which ends a process that writes as a pipeline's reader would.
  std::stop_source callerGone;
  // The callback holds its own copy of the stop source. Copies share one stop state, so a stop
  // requested through it reaches the token passed below, and that state stays valid even if the
  // callback outlives this coroutine. It is registered before the operation is created, and a stop
  // once requested stays set, so an early cancellation is still seen through the token.
  context.onCancel([callerGone]() mutable { callerGone.request_stop(); });
  auto operation = containerService_->execCommand(request.instance_id(), request.container_name(), std::move(command),
                                                  callerGone.get_token());
  const ExecResult result = co_await managed("Exec", "Failed to exec: ", std::move(operation));
  wire::v1::ExecResponse response;
  response.set_exit_code(result.exitCode);
  // Both streams go out as captured, without the lossy decoding that getLogs applies, and
  // separately, so how their writes were interleaved cannot be told from the reply.
  response.set_stdout(result.standardOutput);
  response.set_stderr(result.standardError);
  co_return response;
}

asio::awaitable<wire::v1::GetPortConfigurationResponse> EngineService::getPortConfiguration(
    const wire::v1::GetPortConfigurationRequest& request, wire::CallContext&) {
  logger_.info("GetPortConfiguration request: " + request.instance_id());
  auto operation = containerService_->getPortConfiguration(request.instance_id());
  const std::vector<ResolvedPort> ports =
      co_await managed("GetPortConfiguration", "Failed to get port configuration: ", std::move(operation));
  wire::v1::GetPortConfigurationResponse response;
  // An instance without ports gives an empty list and an OK status, not an error.
  addAll(*response.mutable_ports(), ports);
  co_return response;
}

asio::awaitable<wire::v1::SetPortConfigurationResponse> EngineService::setPortConfiguration(
    const wire::v1::SetPortConfigurationRequest& request, wire::CallContext&) {
  logger_.info("SetPortConfiguration request: " + request.instance_id());
  // The ports are converted while the operation is being created, before managed is called. An
  // exception from that conversion would therefore pass neither the log line nor the prefix that
  // managed adds.
  auto operation =
      containerService_->setPortConfiguration(request.instance_id(), modelsOf<ResolvedPort>(request.ports()));
  const PortConfigurationResult result =
      co_await managed("SetPortConfiguration", "Failed to set port configuration: ", std::move(operation));
  wire::v1::SetPortConfigurationResponse response;
  addAll(*response.mutable_ports(), result.ports);
  // Hands on the manager's verdict on whether a restart is needed; this method does not restart
  // the instance itself.
  response.set_restart_required(result.restartRequired);
  co_return response;
}

asio::awaitable<wire::v1::GetEnvConfigurationResponse> EngineService::getEnvConfiguration(
    const wire::v1::GetEnvConfigurationRequest& request, wire::CallContext&) {
  logger_.info("GetEnvConfiguration request: " + request.instance_id());
  auto operation = containerService_->getEnvConfiguration(request.instance_id());
  const std::vector<ResolvedEnvironmentVariable> variables =
      co_await managed("GetEnvConfiguration", "Failed to get env configuration: ", std::move(operation));
  wire::v1::GetEnvConfigurationResponse response;
  // addAll picks the toProto overload for environment variables from the element type, so this
  // reads like the port and resource versions.
  addAll(*response.mutable_variables(), variables);
  co_return response;
}

asio::awaitable<wire::v1::SetEnvConfigurationResponse> EngineService::setEnvConfiguration(
    const wire::v1::SetEnvConfigurationRequest& request, wire::CallContext&) {
  logger_.info("SetEnvConfiguration request: " + request.instance_id());
  // As for the ports, the conversion runs before managed. Entries are passed in request order and
  // duplicates are kept.
  auto operation = containerService_->setEnvConfiguration(
      request.instance_id(), modelsOf<ResolvedEnvironmentVariable>(request.variables()));
  const EnvConfigurationResult result =
      co_await managed("SetEnvConfiguration", "Failed to set env configuration: ", std::move(operation));
  wire::v1::SetEnvConfigurationResponse response;
  // The variables come from the result, so the client gets what the manager reports after the
  // change and not a copy of its own request.
  addAll(*response.mutable_variables(), result.variables);
  response.set_restart_required(result.restartRequired);
  co_return response;
}

asio::awaitable<wire::v1::GetResourceConfigurationResponse> EngineService::getResourceConfiguration(
    const wire::v1::GetResourceConfigurationRequest& request, wire::CallContext&) {
  logger_.info("GetResourceConfiguration request: " + request.instance_id());
  auto operation = containerService_->getResourceConfiguration(request.instance_id());
  const std::vector<ResolvedResourceLimits> resources =
      co_await managed("GetResourceConfiguration", "Failed to get resource configuration: ", std::move(operation));
  wire::v1::GetResourceConfigurationResponse response;
  // One entry per ResolvedResourceLimits in the manager's list, in its order.
  addAll(*response.mutable_resources(), resources);
  co_return response;
}

asio::awaitable<wire::v1::SetResourceConfigurationResponse> EngineService::setResourceConfiguration(
    const wire::v1::SetResourceConfigurationRequest& request, wire::CallContext&) {
  logger_.info("SetResourceConfiguration request: " + request.instance_id());
  // The template argument decides the model type: a new kind of setting needs its own fromProto
  // and toProto overloads before modelsOf and addAll can serve it.
  auto operation = containerService_->setResourceConfiguration(
      request.instance_id(), modelsOf<ResolvedResourceLimits>(request.resources()));
  const ResourceConfigurationResult result =
      co_await managed("SetResourceConfiguration", "Failed to set resource configuration: ", std::move(operation));
  wire::v1::SetResourceConfigurationResponse response;
  addAll(*response.mutable_resources(), result.resources);
  response.set_restart_required(result.restartRequired);
  co_return response;
}

asio::awaitable<wire::v1::GetEnvHistoryResponse> EngineService::getEnvHistory(const wire::v1::GetEnvHistoryRequest&,
                                                                              wire::CallContext&) {
  // Thrown outside managed, so the client gets UNIMPLEMENTED and this exact message, with no
  // prefix and no log line from here.
  throw wire::RpcError(grpc::StatusCode::UNIMPLEMENTED, "Environment variable history has been removed");
  // Never reached, yet needed: the co_return makes this function a coroutine, so the error is
  // thrown when the call is awaited. Without it the function would throw at the call itself,
  // before any awaitable exists.
  co_return wire::v1::GetEnvHistoryResponse();
}

asio::awaitable<wire::v1::RollbackEnvConfigurationResponse> EngineService::rollbackEnvConfiguration(
    const wire::v1::RollbackEnvConfigurationRequest&, wire::CallContext&) {
  throw wire::RpcError(grpc::StatusCode::UNIMPLEMENTED, "Environment variable rollback has been removed");
  // Kept for the same reason as in getEnvHistory: it turns the body into a coroutine.
  co_return wire::v1::RollbackEnvConfigurationResponse();
}

asio::awaitable<wire::v1::CheckLocalNetworkResponse> EngineService::checkLocalNetwork(
    const wire::v1::CheckLocalNetworkRequest&, wire::CallContext&) {
  logger_.info("CheckLocalNetwork request received");
  wire::v1::CheckLocalNetworkResponse response;
  // The check is an ordinary call that is not awaited, so this coroutine occupies its thread until
  // the check returns. A denied permission is a normal response with false, not an error status.
  response.set_permission_granted(local_network_probe::checkPermission());
  co_return response;
}

}  // namespace mirn
