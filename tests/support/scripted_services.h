// Doubles of both services: every call is recorded and then runs the
// behaviour the test has set (by default: an empty response, or no messages).
#pragma once

#include "wire/catalog_service.h"
#include "wire/container_engine_service.h"

#include <google/protobuf/message.h>
#include <asio/awaitable.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace mirn::wire::testing {

// What a behaviour gets to work with for one call. It holds references into the running call, so
// it must not be kept after the behaviour has finished.
struct ScriptedCall {
  // The name as written in the override, such as "Ping", by which one behaviour can tell methods
  // apart.
  std::string method;
  // Typed as the common protobuf base, so a behaviour must cast it, and the response, to the
  // message type of the method it was called for.
  const google::protobuf::Message& request;
  // The response of a unary call, or the next message a streaming call writes.
  google::protobuf::Message& response;
  // Streaming calls only: sends `response`.
  std::function<asio::awaitable<void>()> write;
  CallContext& context;
};

using Behaviour = std::function<asio::awaitable<void>(ScriptedCall&)>;

// The shared core of the doubles: it records each call and runs the current behaviour. One
// behaviour serves all the methods of a double, and the mutex guards it together with the record,
// so that calls may arrive while the test sets or reads them.
class ScriptedBehaviour {
 public:
  // Counts for calls that begin afterwards; one whose behaviour is already running keeps the copy
  // it took. An empty function brings back the default.
  void setBehaviour(Behaviour behaviour) {
    const std::lock_guard lock(mutex_);
    behaviour_ = std::move(behaviour);
  }

  // The methods called so far, in order of arrival.
  std::vector<std::string> calls() const {
    // Returns a copy, since the list may grow as soon as the lock is released.
    const std::lock_guard lock(mutex_);
    return calls_;
  }

 protected:
  // The response type cannot be deduced from the arguments, so callers must name it. The method
  // name is taken by value and lives in the coroutine; request and context are references that
  // must stay valid until it ends.
  template <typename Response>
  asio::awaitable<Response> unary(std::string method, const google::protobuf::Message& request, CallContext& context) {
    Response response;
    // The null `write` belongs to a unary call: a behaviour that calls it gets
    // std::bad_function_call.
    ScriptedCall call{std::move(method), request, response, nullptr, context};
    // The behaviour fills `response` in place through the reference; if it throws, the exception
    // leaves here and no response is returned.
    co_await run(call);
    co_return response;
  }

  template <typename Response>
  asio::awaitable<void> streaming(std::string method, const google::protobuf::Message& request,
                                  ResponseWriter<Response>& writer, CallContext& context) {
    // One message object serves the whole stream, so a behaviour that fills it anew for a second
    // write has to clear what it set for the first.
    Response response;
    // Changing the message twice, with an awaited write after each change, sends two messages. The
    // lambda refers to this coroutine's own `response`, so it is of use only while the behaviour
    // runs.
    ScriptedCall call{std::move(method), request, response, [&writer, &response] { return writer.write(response); },
                      context};
    co_await run(call);
  }

 private:
  // The one path that unary and streaming calls both take. Recording comes before the behaviour,
  // so a call shows in calls() even while its behaviour is suspended, or when it throws.
  asio::awaitable<void> run(ScriptedCall& call) {
    Behaviour behaviour;
    {
      const std::lock_guard lock(mutex_);
      calls_.push_back(call.method);
      // A copy kept in this coroutine: a lambda coroutine reads its captures from the function
      // object, which must therefore stay alive while it is suspended, even if the test sets
      // another.
      behaviour = behaviour_;
    }
    // Awaited without the lock: a behaviour may wait long or resume on another thread, while other
    // calls go on needing the mutex. Without a behaviour the call ends at once; calling an empty
    // std::function would throw.
    if (behaviour) co_await behaviour(call);
  }

  mutable std::mutex mutex_;
  Behaviour behaviour_;
  // Grows for the life of the double; a method called twice is in it twice.
  std::vector<std::string> calls_;
};

// An engine that does nothing itself: each override passes its name, request and context to the
// shared core. The overrides are not coroutines but return the awaitable they get, and an asio
// awaitable starts only when awaited, so a call is recorded then and not when the method is
// called. No state links the methods: what one is asked to set, another does not report by itself.
class ScriptedEngine final : public ContainerEngineSimpleInterface, public ScriptedBehaviour {
 public:
  // Awaiting this and then getLogs() makes calls() return "Ping", "GetLogs".
  asio::awaitable<v1::PingResponse> ping(const v1::PingRequest& request, CallContext& context) override {
    return unary<v1::PingResponse>("Ping", request, context);
  }
  asio::awaitable<v1::PullImageResponse> pullImage(const v1::PullImageRequest& request, CallContext& context) override {
    return unary<v1::PullImageResponse>("PullImage", request, context);
  }
  asio::awaitable<v1::ImageExistsResponse> imageExists(const v1::ImageExistsRequest& request,
                                                       CallContext& context) override {
    return unary<v1::ImageExistsResponse>("ImageExists", request, context);
  }
  // Needs no explicit type, as the writer gives it. By default the stream ends at once without an
  // update.
  asio::awaitable<void> installInstance(const v1::InstallInstanceRequest& request,
                                        ResponseWriter<v1::InstallInstanceUpdate>& writer,
                                        CallContext& context) override {
    return streaming("InstallInstance", request, writer, context);
  }
  asio::awaitable<v1::CreateInstanceResponse> createInstance(const v1::CreateInstanceRequest& request,
                                                             CallContext& context) override {
    return unary<v1::CreateInstanceResponse>("CreateInstance", request, context);
  }
  asio::awaitable<v1::StartInstanceResponse> startInstance(const v1::StartInstanceRequest& request,
                                                           CallContext& context) override {
    return unary<v1::StartInstanceResponse>("StartInstance", request, context);
  }
  asio::awaitable<v1::StopInstanceResponse> stopInstance(const v1::StopInstanceRequest& request,
                                                         CallContext& context) override {
    return unary<v1::StopInstanceResponse>("StopInstance", request, context);
  }
  asio::awaitable<v1::RemoveInstanceResponse> removeInstance(const v1::RemoveInstanceRequest& request,
                                                             CallContext& context) override {
    return unary<v1::RemoveInstanceResponse>("RemoveInstance", request, context);
  }
  // Empty by default, even after createInstance(): a test that expects instances must have its
  // behaviour fill them in.
  asio::awaitable<v1::ListInstancesResponse> listInstances(const v1::ListInstancesRequest& request,
                                                           CallContext& context) override {
    return unary<v1::ListInstancesResponse>("ListInstances", request, context);
  }
  asio::awaitable<v1::SetAutoStartResponse> setAutoStart(const v1::SetAutoStartRequest& request,
                                                         CallContext& context) override {
    return unary<v1::SetAutoStartResponse>("SetAutoStart", request, context);
  }
  asio::awaitable<v1::RenameInstanceResponse> renameInstance(const v1::RenameInstanceRequest& request,
                                                             CallContext& context) override {
    return unary<v1::RenameInstanceResponse>("RenameInstance", request, context);
  }
  asio::awaitable<v1::DismissNoticeResponse> dismissNotice(const v1::DismissNoticeRequest& request,
                                                           CallContext& context) override {
    return unary<v1::DismissNoticeResponse>("DismissNotice", request, context);
  }
  asio::awaitable<v1::RestoreAllNoticesResponse> restoreAllNotices(const v1::RestoreAllNoticesRequest& request,
                                                                   CallContext& context) override {
    return unary<v1::RestoreAllNoticesResponse>("RestoreAllNotices", request, context);
  }
  asio::awaitable<v1::SetInstanceOrderResponse> setInstanceOrder(const v1::SetInstanceOrderRequest& request,
                                                                 CallContext& context) override {
    return unary<v1::SetInstanceOrderResponse>("SetInstanceOrder", request, context);
  }
  asio::awaitable<v1::GetLogsResponse> getLogs(const v1::GetLogsRequest& request, CallContext& context) override {
    return unary<v1::GetLogsResponse>("GetLogs", request, context);
  }
  // To send three entries, a behaviour fills the response and awaits `write` three times, then
  // returns to end the stream.
  asio::awaitable<void> streamLogs(const v1::StreamLogsRequest& request, ResponseWriter<v1::LogEntry>& writer,
                                   CallContext& context) override {
    return streaming("StreamLogs", request, writer, context);
  }
  asio::awaitable<v1::ExecResponse> exec(const v1::ExecRequest& request, CallContext& context) override {
    return unary<v1::ExecResponse>("Exec", request, context);
  }
  asio::awaitable<v1::StartProcessResponse> startProcess(const v1::StartProcessRequest& request,
                                                         CallContext& context) override {
    return unary<v1::StartProcessResponse>("StartProcess", request, context);
  }
  // Answers at once by default; to keep the caller waiting, a behaviour must suspend, for example
  // on an event.
  asio::awaitable<v1::WaitProcessResponse> waitProcess(const v1::WaitProcessRequest& request,
                                                       CallContext& context) override {
    return unary<v1::WaitProcessResponse>("WaitProcess", request, context);
  }
  asio::awaitable<v1::ResizeProcessResponse> resizeProcess(const v1::ResizeProcessRequest& request,
                                                           CallContext& context) override {
    return unary<v1::ResizeProcessResponse>("ResizeProcess", request, context);
  }
  asio::awaitable<v1::KillProcessResponse> killProcess(const v1::KillProcessRequest& request,
                                                       CallContext& context) override {
    return unary<v1::KillProcessResponse>("KillProcess", request, context);
  }
  // A state stream that should stay open needs a behaviour that does not return.
  asio::awaitable<void> streamInstanceState(const v1::StreamInstanceStateRequest& request,
                                            ResponseWriter<v1::InstanceStateUpdate>& writer,
                                            CallContext& context) override {
    return streaming("StreamInstanceState", request, writer, context);
  }
  asio::awaitable<void> streamAllInstancesState(const v1::StreamAllInstancesStateRequest& request,
                                                ResponseWriter<v1::AllInstancesStateUpdate>& writer,
                                                CallContext& context) override {
    return streaming("StreamAllInstancesState", request, writer, context);
  }
  asio::awaitable<void> streamStatistics(const v1::StreamStatisticsRequest& request,
                                         ResponseWriter<v1::InstanceResourceMetrics>& writer,
                                         CallContext& context) override {
    return streaming("StreamStatistics", request, writer, context);
  }
  asio::awaitable<v1::GetPortConfigurationResponse> getPortConfiguration(const v1::GetPortConfigurationRequest& request,
                                                                         CallContext& context) override {
    return unary<v1::GetPortConfigurationResponse>("GetPortConfiguration", request, context);
  }
  asio::awaitable<v1::SetPortConfigurationResponse> setPortConfiguration(const v1::SetPortConfigurationRequest& request,
                                                                         CallContext& context) override {
    return unary<v1::SetPortConfigurationResponse>("SetPortConfiguration", request, context);
  }
  // Does not reflect an earlier setEnvConfiguration(); the two share nothing but the behaviour and
  // the record.
  asio::awaitable<v1::GetEnvConfigurationResponse> getEnvConfiguration(const v1::GetEnvConfigurationRequest& request,
                                                                       CallContext& context) override {
    return unary<v1::GetEnvConfigurationResponse>("GetEnvConfiguration", request, context);
  }
  asio::awaitable<v1::SetEnvConfigurationResponse> setEnvConfiguration(const v1::SetEnvConfigurationRequest& request,
                                                                       CallContext& context) override {
    return unary<v1::SetEnvConfigurationResponse>("SetEnvConfiguration", request, context);
  }
  asio::awaitable<v1::GetEnvHistoryResponse> getEnvHistory(const v1::GetEnvHistoryRequest& request,
                                                           CallContext& context) override {
    return unary<v1::GetEnvHistoryResponse>("GetEnvHistory", request, context);
  }
  asio::awaitable<v1::RollbackEnvConfigurationResponse> rollbackEnvConfiguration(
      const v1::RollbackEnvConfigurationRequest& request, CallContext& context) override {
    return unary<v1::RollbackEnvConfigurationResponse>("RollbackEnvConfiguration", request, context);
  }
  asio::awaitable<v1::GetResourceConfigurationResponse> getResourceConfiguration(
      const v1::GetResourceConfigurationRequest& request, CallContext& context) override {
    return unary<v1::GetResourceConfigurationResponse>("GetResourceConfiguration", request, context);
  }
  asio::awaitable<v1::SetResourceConfigurationResponse> setResourceConfiguration(
      const v1::SetResourceConfigurationRequest& request, CallContext& context) override {
    return unary<v1::SetResourceConfigurationResponse>("SetResourceConfiguration", request, context);
  }
  asio::awaitable<void> streamConfigurationChanges(const v1::StreamConfigurationChangesRequest& request,
                                                   ResponseWriter<v1::ConfigurationChangeEvent>& writer,
                                                   CallContext& context) override {
    return streaming("StreamConfigurationChanges", request, writer, context);
  }
  // By default only recorded: the double goes on answering calls afterwards.
  asio::awaitable<v1::ShutdownResponse> shutdown(const v1::ShutdownRequest& request, CallContext& context) override {
    return unary<v1::ShutdownResponse>("Shutdown", request, context);
  }
  asio::awaitable<v1::CheckLocalNetworkResponse> checkLocalNetwork(const v1::CheckLocalNetworkRequest& request,
                                                                   CallContext& context) override {
    return unary<v1::CheckLocalNetworkResponse>("CheckLocalNetwork", request, context);
  }
};

// The same arrangement for the catalog, with a mutex, behaviour and record of its own: calls to an
// engine double do not show here.
class ScriptedCatalog final : public CatalogServiceSimpleInterface, public ScriptedBehaviour {
 public:
  asio::awaitable<catalog_v1::ListAppsResponse> listApps(const catalog_v1::ListAppsRequest& request,
                                                         CallContext& context) override {
    return unary<catalog_v1::ListAppsResponse>("ListApps", request, context);
  }
  asio::awaitable<catalog_v1::GetComposeResponse> getCompose(const catalog_v1::GetComposeRequest& request,
                                                             CallContext& context) override {
    return unary<catalog_v1::GetComposeResponse>("GetCompose", request, context);
  }
  // Succeeds with an empty response by default; a failure has to come from a behaviour that
  // throws.
  asio::awaitable<catalog_v1::GetAppIconResponse> getAppIcon(const catalog_v1::GetAppIconRequest& request,
                                                             CallContext& context) override {
    return unary<catalog_v1::GetAppIconResponse>("GetAppIcon", request, context);
  }
};

}  // namespace mirn::wire::testing
