// The engine client's unary calls, the install stream, and the control and
// catalog calls.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "logic/conversions/catalog_conversions.h"
#include "logic/conversions/container_conversions.h"
#include "logic/conversions/instance_conversions.h"
#include "logic/conversions/scalar_conversions.h"
#include "logic/conversions/settings_conversions.h"
#include "logic/engine_client.h"
#include "platform/unicode.h"
#include "platform/yaml/yaml_coding.h"
#include "wire/install_instance_id.h"

namespace mirn {

namespace {

// The caller names `Model`, since it appears only in the return type; the message type then picks
// the `fromProto` overload. Order is kept, and an empty list gives an empty vector.
template <class Model, class Messages>
std::vector<Model> fromProtoList(const Messages& messages) {
  std::vector<Model> models;
  // Protobuf sizes are signed `int`, hence the cast.
  models.reserve(static_cast<std::size_t>(messages.size()));
  for (const auto& message : messages) models.push_back(fromProto(message));
  return models;
}

// Appends to what the field already holds. The callers pass the field of a fresh request, so the
// wire list ends up with exactly the given models in their order.
template <class Models, class Messages>
void addProtoList(const Models& models, Messages& messages) {
  for (const auto& model : models) *messages.Add() = toProto(model);
}

// An entry already present under the same key is overwritten.
template <class Map, class WireMap>
void copyMap(const Map& map, WireMap& wireMap) {
  for (const auto& [key, value] : map) wireMap[key] = value;
}

}  // namespace

// Builds the whole request before anything is spawned, so the task owns its data and does not
// refer to this call's parameters. The stream is returned at once; connecting happens in
// `runInstall`, whose failures reach the consumer as a last update and not as an exception from
// here.
AsyncStream<InstallProgressUpdate> EngineClient::installInstance(
    std::string templateId, std::string templateVersion, std::string name, Uuid instanceId,
    PortOverrides portOverrides, std::vector<InstallEnvironmentOverride> environmentOverrides,
    VariableValues variableValues, bool startImmediately) {
  wire::v1::InstallInstanceRequest request;
  request.set_template_id(templateId);
  request.set_name(name);
  copyMap(portOverrides, *request.mutable_port_overrides());
  for (const auto& override : environmentOverrides) {
    auto& message = *request.add_environment_overrides();
    message.set_container_name(override.containerName);
    message.set_key(override.key);
    message.set_value(override.value);
  }
  request.set_start_immediately(startImmediately);
  wire::setInstallInstanceId(request, instanceId);
  copyMap(variableValues, *request.mutable_variable_values());
  request.set_template_version(templateVersion);

  auto [stream, continuation] = makeAsyncStream<InstallProgressUpdate>();
  // The task gets a weak reference, so an install that has not started yet does not keep the
  // client alive. `detached` discards the task's outcome, which is why `runInstall` has to report
  // errors through the stream itself.
  asio::co_spawn(executor_, runInstall(weak_from_this(), continuation, std::move(request), instanceId.text()),
                 asio::detached);
  // A structured binding is not moved implicitly on return, so the move has to be spelled out.
  return std::move(stream);
}

// Once the weak reference is locked, the client is held until the install ends, so dropping the
// last outside reference does not cut a running install short. Every path shown here, early exit
// included, finishes the output; otherwise the consumer would wait for more items forever.
asio::awaitable<void> EngineClient::runInstall(std::weak_ptr<EngineClient> weakClient,
                                               AsyncStreamContinuation<InstallProgressUpdate> output,
                                               wire::v1::InstallInstanceRequest request, std::string instanceIdText) {
  const auto client = weakClient.lock();
  if (!client) {
    output.finish();
    co_return;
  }
  // Capturing `output` by reference works because both it and this lambda live in the coroutine's
  // frame, which outlasts the awaited call below.
  auto forward = [&output](wire::StreamingResponse<wire::v1::InstallInstanceUpdate>& response) {
    return forwardInstallUpdates(response, output);
  };
  std::optional<std::string> failure;
  try {
    const auto connection = co_await client->connection();
    co_await connection->engine.installInstance(std::move(request), forward);
  } catch (const std::exception& error) {
    // The text is copied because `what()` points into the exception, which is gone after the
    // handler.
    failure = error.what();
  }
  if (failure) {
    client->logger_.error("InstallInstance stream error: " + *failure);
    // Done for every caught failure, also one that the engine itself reported. The next operation
    // then reads the socket link again and opens a new channel.
    client->clearStaleConnectionNow();
    // The failure is an ordinary item with no instance and progress 0, so a consumer can see
    // progress fall back, say from 0.6 to 0. The id comes from `instanceIdText` because the
    // request has been moved into the call by now.
    output.yield(InstallProgressUpdate{
        .instanceId = instanceIdText,
        .phase = InstallPhase::failed,
        .progress = 0,
        .message = "Connection to engine lost: " + *failure,
        .instance = std::nullopt,
    });
  }
  // After a normal end no item is added, so the last one the consumer sees is the last the engine
  // sent.
  output.finish();
}

// Passes updates on one by one until `next()` yields nothing, which marks the end of the stream.
// Nothing is caught here; the handler is in `runInstall`.
asio::awaitable<void> EngineClient::forwardInstallUpdates(
    wire::StreamingResponse<wire::v1::InstallInstanceUpdate>& response,
    const AsyncStreamContinuation<InstallProgressUpdate>& output) {
  while (const auto update = co_await response.next()) output.yield(fromProto(*update));
}

// Shows the pattern of the unary calls below: get the connection, fill the request, await the
// reply, convert it. The local shared pointer keeps the stub alive until the reply is in, even if
// the client drops its connection meanwhile. The state lock is held only while the connection is
// fetched, not during the call.
asio::awaitable<ImageInfo> EngineClient::pullImage(std::string reference) {
  // `this->` is needed: the new local variable already hides the member function of the same name
  // within its own initialiser.
  const auto connection = co_await this->connection();
  wire::v1::PullImageRequest request;
  request.set_reference(reference);
  const auto reply = co_await connection->engine.pullImage(std::move(request));
  co_return fromProto(reply.image());
}

// Unlike the other unary calls, this one logs a failure and answers false. False can therefore
// also mean that the socket was missing or the call failed, not only that the engine has no such
// image.
asio::awaitable<bool> EngineClient::imageExists(std::string reference) {
  std::optional<std::string> failure;
  try {
    const auto connection = co_await this->connection();
    wire::v1::ImageExistsRequest request;
    request.set_reference(reference);
    const auto reply = co_await connection->engine.imageExists(std::move(request));
    co_return reply.exists();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // `failure` is set whenever this line is reached, since the try block either returns or throws.
  logger_.error("imageExists failed: " + *failure);
  co_return false;
}

// In contrast to `installInstance` there is one reply and no progress, and errors are thrown to
// the caller. The id and data path are sent as given, without a check here.
asio::awaitable<AppInstance> EngineClient::createInstance(std::string templateId, std::string templateVersion,
                                                          std::string instanceId, std::string name,
                                                          std::string dataPath, VariableValues variables,
                                                          PortOverrides portOverrides) {
  const auto connection = co_await this->connection();
  wire::v1::CreateInstanceRequest request;
  request.set_template_id(templateId);
  request.set_template_version(templateVersion);
  request.set_instance_id(instanceId);
  request.set_name(name);
  request.set_data_path(dataPath);
  copyMap(variables, *request.mutable_variables());
  copyMap(portOverrides, *request.mutable_port_overrides());
  const auto reply = co_await connection->engine.createInstance(std::move(request));
  co_return fromProto(reply.instance());
}

asio::awaitable<std::vector<ResolvedPort>> EngineClient::getPortConfiguration(std::string instanceId) {
  const auto connection = co_await this->connection();
  wire::v1::GetPortConfigurationRequest request;
  request.set_instance_id(instanceId);
  const auto reply = co_await connection->engine.getPortConfiguration(std::move(request));
  co_return fromProtoList<ResolvedPort>(reply.ports());
}

// Sends the complete list, so an empty vector goes out as an empty list. The result holds the
// ports from the engine's reply, not the ones passed in, and callers should go on with those.
asio::awaitable<PortConfigurationResult> EngineClient::setPortConfiguration(std::string instanceId,
                                                                            std::vector<ResolvedPort> ports) {
  const auto connection = co_await this->connection();
  wire::v1::SetPortConfigurationRequest request;
  request.set_instance_id(instanceId);
  addProtoList(ports, *request.mutable_ports());
  const auto reply = co_await connection->engine.setPortConfiguration(std::move(request));
  co_return PortConfigurationResult{fromProtoList<ResolvedPort>(reply.ports()), reply.restart_required()};
}

asio::awaitable<std::vector<ResolvedEnvironmentVariable>> EngineClient::getEnvConfiguration(std::string instanceId) {
  const auto connection = co_await this->connection();
  wire::v1::GetEnvConfigurationRequest request;
  request.set_instance_id(instanceId);
  const auto reply = co_await connection->engine.getEnvConfiguration(std::move(request));
  co_return fromProtoList<ResolvedEnvironmentVariable>(reply.variables());
}

// As with the ports, the variables returned are the engine's answer, together with its word on
// whether a restart is required.
asio::awaitable<EnvConfigurationResult> EngineClient::setEnvConfiguration(
    std::string instanceId, std::vector<ResolvedEnvironmentVariable> variables) {
  const auto connection = co_await this->connection();
  wire::v1::SetEnvConfigurationRequest request;
  request.set_instance_id(instanceId);
  addProtoList(variables, *request.mutable_variables());
  const auto reply = co_await connection->engine.setEnvConfiguration(std::move(request));
  co_return EnvConfigurationResult{fromProtoList<ResolvedEnvironmentVariable>(reply.variables()),
                                   reply.restart_required()};
}

asio::awaitable<std::vector<ResolvedResourceLimits>> EngineClient::getResourceConfiguration(std::string instanceId) {
  const auto connection = co_await this->connection();
  wire::v1::GetResourceConfigurationRequest request;
  request.set_instance_id(instanceId);
  const auto reply = co_await connection->engine.getResourceConfiguration(std::move(request));
  co_return fromProtoList<ResolvedResourceLimits>(reply.resources());
}

// Follows the same path as the port and environment setters: whole list out, the engine's list and
// restart flag back.
asio::awaitable<ResourceConfigurationResult> EngineClient::setResourceConfiguration(
    std::string instanceId, std::vector<ResolvedResourceLimits> resources) {
  const auto connection = co_await this->connection();
  wire::v1::SetResourceConfigurationRequest request;
  request.set_instance_id(instanceId);
  addProtoList(resources, *request.mutable_resources());
  const auto reply = co_await connection->engine.setResourceConfiguration(std::move(request));
  co_return ResourceConfigurationResult{fromProtoList<ResolvedResourceLimits>(reply.resources()),
                                        reply.restart_required()};
}

// The client keeps no copy of instances, so the returned value is the only trace of the change on
// this side; other holders learn of it through their own calls or subscriptions.
asio::awaitable<AppInstance> EngineClient::startInstance(std::string instanceId) {
  const auto connection = co_await this->connection();
  wire::v1::StartInstanceRequest request;
  request.set_instance_id(instanceId);
  const auto reply = co_await connection->engine.startInstance(std::move(request));
  co_return fromProto(reply.instance());
}

asio::awaitable<AppInstance> EngineClient::stopInstance(std::string instanceId) {
  const auto connection = co_await this->connection();
  wire::v1::StopInstanceRequest request;
  request.set_instance_id(instanceId);
  const auto reply = co_await connection->engine.stopInstance(std::move(request));
  co_return fromProto(reply.instance());
}

// There is no result to inspect: returning without an exception is the sign of success.
asio::awaitable<void> EngineClient::removeInstance(std::string instanceId, bool removeData) {
  const auto connection = co_await this->connection();
  wire::v1::RemoveInstanceRequest request;
  request.set_instance_id(instanceId);
  request.set_remove_data(removeData);
  co_await connection->engine.removeInstance(std::move(request));
}

asio::awaitable<std::vector<AppInstance>> EngineClient::listInstances() {
  const auto connection = co_await this->connection();
  const auto reply = co_await connection->engine.listInstances(wire::v1::ListInstancesRequest());
  co_return fromProtoList<AppInstance>(reply.instances());
}

asio::awaitable<AppInstance> EngineClient::setAutoStart(std::string instanceId, bool autoStart) {
  const auto connection = co_await this->connection();
  wire::v1::SetAutoStartRequest request;
  request.set_instance_id(instanceId);
  request.set_auto_start(autoStart);
  const auto reply = co_await connection->engine.setAutoStart(std::move(request));
  co_return fromProto(reply.instance());
}

asio::awaitable<AppInstance> EngineClient::dismissNotice(std::string instanceId, std::string noticeId) {
  const auto connection = co_await this->connection();
  wire::v1::DismissNoticeRequest request;
  request.set_instance_id(instanceId);
  request.set_notice_id(noticeId);
  const auto reply = co_await connection->engine.dismissNotice(std::move(request));
  co_return fromProto(reply.instance());
}

asio::awaitable<AppInstance> EngineClient::restoreAllNotices(std::string instanceId) {
  const auto connection = co_await this->connection();
  wire::v1::RestoreAllNoticesRequest request;
  request.set_instance_id(instanceId);
  const auto reply = co_await connection->engine.restoreAllNotices(std::move(request));
  co_return fromProto(reply.instance());
}

// The new name is sent untouched; the name to show afterwards is the one in the returned instance.
asio::awaitable<AppInstance> EngineClient::renameInstance(std::string instanceId, std::string newName) {
  const auto connection = co_await this->connection();
  wire::v1::RenameInstanceRequest request;
  request.set_instance_id(instanceId);
  request.set_new_name(newName);
  const auto reply = co_await connection->engine.renameInstance(std::move(request));
  co_return fromProto(reply.instance());
}

asio::awaitable<std::string> EngineClient::getLogs(std::string instanceId, std::string containerName,
                                                   std::int64_t tail) {
  const auto connection = co_await this->connection();
  wire::v1::GetLogsRequest request;
  request.set_instance_id(instanceId);
  request.set_container_name(containerName);
  // The wire field has 32 bits, so a tail of 3000000000 is sent as 2147483647 and does not wrap to
  // a negative number.
  request.set_tail(toProtoInt32(tail));
  const auto reply = co_await connection->engine.getLogs(std::move(request));
  co_return reply.logs();
}

// A command that exits with a nonzero code is a normal result here; only a failed call throws. The
// exit code is copied without being judged, so the caller has to look at it.
asio::awaitable<ExecResult> EngineClient::execCommand(std::string instanceId, std::string containerName,
                                                      std::vector<std::string> command) {
  const auto connection = co_await this->connection();
  wire::v1::ExecRequest request;
  request.set_instance_id(instanceId);
  request.set_container_name(containerName);
  // Each element stays one argument, with no splitting or quoting: `{"ls", "my dir"}` arrives as
  // two arguments, not three.
  for (const auto& argument : command) request.add_command(argument);
  const auto reply = co_await connection->engine.exec(std::move(request));
  co_return ExecResult{reply.exit_code(), reply.stdout(), reply.stderr()};
}

asio::awaitable<void> EngineClient::startProcess(std::string processId) {
  const auto connection = co_await this->connection();
  wire::v1::StartProcessRequest request;
  request.set_process_id(processId);
  co_await connection->engine.startProcess(std::move(request));
}

// May stay suspended for long, as there is no deadline. Other operations, `killProcess` among
// them, can still run because the lock is not held while waiting.
asio::awaitable<std::int32_t> EngineClient::waitProcess(std::string processId) {
  const auto connection = co_await this->connection();
  wire::v1::WaitProcessRequest request;
  request.set_process_id(processId);
  const auto reply = co_await connection->engine.waitProcess(std::move(request));
  co_return reply.exit_code();
}

// Both sizes are forwarded without a check, zero included.
asio::awaitable<void> EngineClient::resizeProcess(std::string processId, std::uint32_t width, std::uint32_t height) {
  const auto connection = co_await this->connection();
  wire::v1::ResizeProcessRequest request;
  request.set_process_id(processId);
  request.set_width(width);
  request.set_height(height);
  co_await connection->engine.resizeProcess(std::move(request));
}

asio::awaitable<void> EngineClient::killProcess(std::string processId, std::int32_t signal) {
  const auto connection = co_await this->connection();
  wire::v1::KillProcessRequest request;
  request.set_process_id(processId);
  request.set_signal(signal);
  co_await connection->engine.killProcess(std::move(request));
}

// Position in the vector is the order, and duplicates are passed on as they are. The result
// carries the engine's list with its version, which may differ from what was asked for.
asio::awaitable<InstanceOrderResult> EngineClient::setInstanceOrder(std::vector<std::string> order) {
  const auto connection = co_await this->connection();
  wire::v1::SetInstanceOrderRequest request;
  for (const auto& id : order) request.add_instance_ids(id);
  const auto reply = co_await connection->engine.setInstanceOrder(std::move(request));
  co_return InstanceOrderResult{{reply.instance_ids().begin(), reply.instance_ids().end()}, reply.order_version()};
}

// Opens the connection if none is held, so a missing socket file throws at once, while a socket
// that exists but does not answer leaves the call waiting.
asio::awaitable<PingResult> EngineClient::ping() {
  const auto connection = co_await this->connection();
  const auto reply = co_await connection->engine.ping(wire::v1::PingRequest());
  co_return PingResult{reply.version(), reply.running_instances()};
}

// Does not clear the connection itself; that is left to the channel watcher once the connection
// ends.
asio::awaitable<void> EngineClient::shutdownEngine(bool stopContainers) {
  const auto connection = co_await this->connection();
  wire::v1::ShutdownRequest request;
  request.set_stop_containers(stopContainers);
  co_await connection->engine.shutdown(std::move(request));
}

// A failed call throws, so unlike in `imageExists` false is the engine's own answer.
asio::awaitable<bool> EngineClient::checkLocalNetwork() {
  const auto connection = co_await this->connection();
  const auto reply = co_await connection->engine.checkLocalNetwork(wire::v1::CheckLocalNetworkRequest());
  co_return reply.permission_granted();
}

// Uses the catalog stub, which shares its channel with the engine stub, so a lost connection
// affects both alike.
asio::awaitable<std::vector<AppManifest>> EngineClient::listCatalogApps() {
  const auto connection = co_await this->connection();
  const auto reply = co_await connection->catalog.listApps(wire::catalog_v1::ListAppsRequest());
  co_return fromProtoList<AppManifest>(reply.apps());
}

asio::awaitable<std::optional<std::string>> EngineClient::getCatalogAppIcon(std::string appId) {
  const auto connection = co_await this->connection();
  wire::catalog_v1::GetAppIconRequest request;
  request.set_app_id(appId);
  const auto reply = co_await connection->catalog.getAppIcon(std::move(request));
  // An icon that is absent and one of zero length look the same in the reply, and both become
  // nothing.
  if (reply.icon_data().empty()) co_return std::nullopt;
  co_return reply.icon_data();
}

asio::awaitable<std::pair<MirnCompose, std::string>> EngineClient::getCatalogCompose(std::string appId,
                                                                                     std::string version) {
  const auto connection = co_await this->connection();
  wire::catalog_v1::GetComposeRequest request;
  request.set_app_id(appId);
  request.set_version(version);
  const auto reply = co_await connection->catalog.getCompose(std::move(request));
  // Invalid UTF-8 is replaced before parsing, so stray bytes do not reach the YAML decoder.
  const std::string text = decodeUtf8Lossily(reply.compose_yaml());
  // A document that cannot be decoded throws to the caller just as a failed call does. The version
  // is taken from the reply, so it need not equal the one requested.
  co_return std::pair{decodeYaml<MirnCompose>(text, DateStrategy::yamlTimestamp), reply.version()};
}

}  // namespace mirn
