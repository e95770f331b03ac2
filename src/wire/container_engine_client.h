// The client side of vantorell.engine.v1.ContainerEngine.
#pragma once

#include "vantorell/engine/v1/engine.pb.h"
#include "wire/call_options.h"
#include "wire/response_handlers.h"
#include "wire/streaming_response.h"
#include "wire/unary_response.h"

#include <grpcpp/channel.h>
#include <asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace mirn::wire {

namespace v1 = ::vantorell::engine::v1;

// One overridable operation per method, in table order:
//   - unary methods take the request with its metadata and the call options,
//     and return the whole response (initial metadata, the message or the
//     error, trailing metadata) without looking at it;
//   - server-streaming methods also take the handler that reads the response
//     stream; the call lasts as long as the handler runs.
// On top of them every implementation offers, under the same names:
//   - (request, options, onResponse): applies the caller's handler and
//     returns its result;
//   - (message, metadata = {}, options = {}, onResponse = ReturnMessage) for
//     unary methods, which by default returns the response message or throws
//     its RpcError;
//   - (message, onResponse) and (message, metadata, options, onResponse) for
//     server-streaming methods, which have no default handler.
// A handler returns its value directly or as an asio::awaitable. Requests are
// always encoded as protobuf.
class ContainerEngineClientInterface {
 public:
  // Lets an implementation be deleted through a pointer to this interface; for the stub, that also
  // releases its share of the channel.
  virtual ~ContainerEngineClientInterface() = default;

  // This two-argument form is what an implementation supplies; the other ping overloads end up
  // here. The error of a failed call is part of the returned value, so a caller who uses this form
  // directly has to look for it.
  virtual asio::awaitable<UnaryResponse<v1::PingResponse>> ping(ClientRequest<v1::PingRequest> request,
                                                                CallOptions options) = 0;
  // Pure like its neighbours, so another implementation, such as a fake for tests, must define all
  // of them before it can be created.
  virtual asio::awaitable<UnaryResponse<v1::PullImageResponse>> pullImage(ClientRequest<v1::PullImageRequest> request,
                                                                          CallOptions options) = 0;
  // Returns the response wrapper and not a bool: a failed call and a negative answer must stay
  // distinguishable.
  virtual asio::awaitable<UnaryResponse<v1::ImageExistsResponse>> imageExists(
      ClientRequest<v1::ImageExistsRequest> request, CallOptions options) = 0;
  // The handler has a fixed type because a virtual method can't be a template. The overloads
  // further down turn other callables into this type.
  virtual asio::awaitable<void> installInstance(ClientRequest<v1::InstallInstanceRequest> request, CallOptions options,
                                                StreamingHandler<v1::InstallInstanceUpdate> onResponse) = 0;
  // The parameters are values, so an implementation may move from them or keep them without regard
  // to the caller's objects.
  virtual asio::awaitable<UnaryResponse<v1::CreateInstanceResponse>> createInstance(
      ClientRequest<v1::CreateInstanceRequest> request, CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<v1::StartInstanceResponse>> startInstance(
      ClientRequest<v1::StartInstanceRequest> request, CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<v1::StopInstanceResponse>> stopInstance(
      ClientRequest<v1::StopInstanceRequest> request, CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<v1::RemoveInstanceResponse>> removeInstance(
      ClientRequest<v1::RemoveInstanceRequest> request, CallOptions options) = 0;
  // One response holds the complete answer. For changes over time use streamAllInstancesState,
  // whose handler sees updates as they come.
  virtual asio::awaitable<UnaryResponse<v1::ListInstancesResponse>> listInstances(
      ClientRequest<v1::ListInstancesRequest> request, CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<v1::SetAutoStartResponse>> setAutoStart(
      ClientRequest<v1::SetAutoStartRequest> request, CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<v1::RenameInstanceResponse>> renameInstance(
      ClientRequest<v1::RenameInstanceRequest> request, CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<v1::DismissNoticeResponse>> dismissNotice(
      ClientRequest<v1::DismissNoticeRequest> request, CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<v1::RestoreAllNoticesResponse>> restoreAllNotices(
      ClientRequest<v1::RestoreAllNoticesRequest> request, CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<v1::SetInstanceOrderResponse>> setInstanceOrder(
      ClientRequest<v1::SetInstanceOrderRequest> request, CallOptions options) = 0;
  // The unary counterpart of streamLogs: the entries are available only after the complete
  // response has arrived.
  virtual asio::awaitable<UnaryResponse<v1::GetLogsResponse>> getLogs(ClientRequest<v1::GetLogsRequest> request,
                                                                      CallOptions options) = 0;
  // The awaitable yields nothing. It finishes when the call is over, which lasts as long as the
  // handler runs.
  virtual asio::awaitable<void> streamLogs(ClientRequest<v1::StreamLogsRequest> request, CallOptions options,
                                           StreamingHandler<v1::LogEntry> onResponse) = 0;
  virtual asio::awaitable<UnaryResponse<v1::ExecResponse>> exec(ClientRequest<v1::ExecRequest> request,
                                                                CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<v1::StartProcessResponse>> startProcess(
      ClientRequest<v1::StartProcessRequest> request, CallOptions options) = 0;
  // With no timeout in the options, no deadline is set for this call, so awaiting it can take as
  // long as the server takes to answer.
  virtual asio::awaitable<UnaryResponse<v1::WaitProcessResponse>> waitProcess(
      ClientRequest<v1::WaitProcessRequest> request, CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<v1::ResizeProcessResponse>> resizeProcess(
      ClientRequest<v1::ResizeProcessRequest> request, CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<v1::KillProcessResponse>> killProcess(
      ClientRequest<v1::KillProcessRequest> request, CallOptions options) = 0;
  // Each streaming method has its own update type in StreamingHandler, so a handler written for
  // one can't be passed to another by mistake.
  virtual asio::awaitable<void> streamInstanceState(ClientRequest<v1::StreamInstanceStateRequest> request,
                                                    CallOptions options,
                                                    StreamingHandler<v1::InstanceStateUpdate> onResponse) = 0;
  virtual asio::awaitable<void> streamAllInstancesState(ClientRequest<v1::StreamAllInstancesStateRequest> request,
                                                        CallOptions options,
                                                        StreamingHandler<v1::AllInstancesStateUpdate> onResponse) = 0;
  // Of the streaming methods, this one and streamLogs carry element types that aren't named as
  // updates or events.
  virtual asio::awaitable<void> streamStatistics(ClientRequest<v1::StreamStatisticsRequest> request,
                                                 CallOptions options,
                                                 StreamingHandler<v1::InstanceResourceMetrics> onResponse) = 0;
  virtual asio::awaitable<UnaryResponse<v1::GetPortConfigurationResponse>> getPortConfiguration(
      ClientRequest<v1::GetPortConfigurationRequest> request, CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<v1::SetPortConfigurationResponse>> setPortConfiguration(
      ClientRequest<v1::SetPortConfigurationRequest> request, CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<v1::GetEnvConfigurationResponse>> getEnvConfiguration(
      ClientRequest<v1::GetEnvConfigurationRequest> request, CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<v1::SetEnvConfigurationResponse>> setEnvConfiguration(
      ClientRequest<v1::SetEnvConfigurationRequest> request, CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<v1::GetEnvHistoryResponse>> getEnvHistory(
      ClientRequest<v1::GetEnvHistoryRequest> request, CallOptions options) = 0;
  // A request of its own, with its own response type, so an implementation can't treat it as
  // another setEnvConfiguration.
  virtual asio::awaitable<UnaryResponse<v1::RollbackEnvConfigurationResponse>> rollbackEnvConfiguration(
      ClientRequest<v1::RollbackEnvConfigurationRequest> request, CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<v1::GetResourceConfigurationResponse>> getResourceConfiguration(
      ClientRequest<v1::GetResourceConfigurationRequest> request, CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<v1::SetResourceConfigurationResponse>> setResourceConfiguration(
      ClientRequest<v1::SetResourceConfigurationRequest> request, CallOptions options) = 0;
  // The last streaming method, at table position 32; the two that follow are unary again.
  virtual asio::awaitable<void> streamConfigurationChanges(
      ClientRequest<v1::StreamConfigurationChangesRequest> request, CallOptions options,
      StreamingHandler<v1::ConfigurationChangeEvent> onResponse) = 0;
  // Concerns the engine at the other end, not this object: the interface has no operation that
  // closes a client.
  virtual asio::awaitable<UnaryResponse<v1::ShutdownResponse>> shutdown(ClientRequest<v1::ShutdownRequest> request,
                                                                        CallOptions options) = 0;
  virtual asio::awaitable<UnaryResponse<v1::CheckLocalNetworkResponse>> checkLocalNetwork(
      ClientRequest<v1::CheckLocalNetworkRequest> request, CallOptions options) = 0;

  // Adds a handler to the unary form. It is a template so that the result type can follow the
  // handler, and therefore can't be virtual: an implementation changes the two-argument form and
  // this overload picks up the change. The handler is taken by value; references captured in it
  // must stay valid until the returned awaitable has finished.
  template <typename Handler>
  auto ping(ClientRequest<v1::PingRequest> request, CallOptions options, Handler onResponse) {
    // With two arguments, a ClientRequest and CallOptions, overload resolution selects the virtual
    // method, so this doesn't call itself. The handler goes to applyUnaryHandler together with the
    // awaitable for the response.
    return applyUnaryHandler(ping(std::move(request), std::move(options)), std::move(onResponse));
  }
  // The shortest form. In ping(message) the metadata and options are empty and no handler is
  // given; a default argument can't be used to deduce Handler, so the template's own default,
  // ReturnMessage, applies. The call then goes through the handler overload to the virtual method,
  // and awaiting it gives a PingResponse or throws RpcError.
  template <typename Handler = ReturnMessage>
  auto ping(v1::PingRequest message, Metadata metadata = {}, CallOptions options = {}, Handler onResponse = {}) {
    // Message and metadata are joined in this order by brace initialization. Three arguments
    // starting with a ClientRequest select the handler overload above.
    return ping(ClientRequest<v1::PingRequest>{std::move(message), std::move(metadata)}, std::move(options),
                std::move(onResponse));
  }
  // The handler sees the whole UnaryResponse, so it can read metadata or turn an error into a
  // value, which ReturnMessage doesn't do.
  template <typename Handler>
  auto pullImage(ClientRequest<v1::PullImageRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(pullImage(std::move(request), std::move(options)), std::move(onResponse));
  }
  // To set only a time limit, pass empty metadata first: pullImage(message, {}, options). With
  // options.timeout at 10 minutes, the context gets a deadline 600 seconds after it is prepared.
  template <typename Handler = ReturnMessage>
  auto pullImage(v1::PullImageRequest message, Metadata metadata = {}, CallOptions options = {},
                 Handler onResponse = {}) {
    return pullImage(ClientRequest<v1::PullImageRequest>{std::move(message), std::move(metadata)}, std::move(options),
                     std::move(onResponse));
  }
  // The return type is deduced from the body, so the definition has to stay in the header, where
  // callers can see it.
  template <typename Handler>
  auto imageExists(ClientRequest<v1::ImageExistsRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(imageExists(std::move(request), std::move(options)), std::move(onResponse));
  }
  // By default the awaited result is the ImageExistsResponse message, from which the caller still
  // has to read the answer.
  template <typename Handler = ReturnMessage>
  auto imageExists(v1::ImageExistsRequest message, Metadata metadata = {}, CallOptions options = {},
                   Handler onResponse = {}) {
    return imageExists(ClientRequest<v1::ImageExistsRequest>{std::move(message), std::move(metadata)},
                       std::move(options), std::move(onResponse));
  }
  // Adapts a callable of another type to the virtual method. Both take three arguments: when the
  // handler already is a StreamingHandler<v1::InstallInstanceUpdate>, the two match equally well
  // and the non-template virtual method wins. For a lambda, this template is the exact match,
  // while the virtual method would need a conversion.
  template <typename Handler>
  auto installInstance(ClientRequest<v1::InstallInstanceRequest> request, CallOptions options, Handler onResponse) {
    // The call is wrapped in a function because the handler has to be adapted before the call can
    // be made. The explicit type must be the same one that the lambda's StreamingHandler parameter
    // names.
    return applyStreamingHandler<v1::InstallInstanceUpdate>(
        [this, request = std::move(request),
         options = std::move(options)](StreamingHandler<v1::InstallInstanceUpdate> handler) mutable {
          // The handler is now a StreamingHandler, so this reaches the virtual method and not the
          // template again. Moving out of the captures needs the lambda to be mutable and leaves
          // them spent, so it can be run once only. It also holds a bare this: the client must
          // still exist when it runs.
          return installInstance(std::move(request), std::move(options), std::move(handler));
        },
        std::move(onResponse));
  }
  // Takes the handler right after the message, because a handler is required and the arguments
  // between them would otherwise have to be written out.
  template <typename Handler>
  auto installInstance(v1::InstallInstanceRequest message, Handler onResponse) {
    // The empty braces are the metadata. Default CallOptions have no option set, so the channel's
    // configuration applies and no deadline is added.
    return installInstance(ClientRequest<v1::InstallInstanceRequest>{std::move(message), {}}, CallOptions{},
                           std::move(onResponse));
  }
  // Metadata and options have no defaults here: only the last parameters can have them, and the
  // handler comes last without one. Give either both or neither.
  template <typename Handler>
  auto installInstance(v1::InstallInstanceRequest message, Metadata metadata, CallOptions options, Handler onResponse) {
    // Leads to the three-argument template when the handler is a lambda, and straight to the
    // virtual method when it is already a StreamingHandler.
    return installInstance(ClientRequest<v1::InstallInstanceRequest>{std::move(message), std::move(metadata)},
                           std::move(options), std::move(onResponse));
  }
  // Use this form when a ClientRequest is already at hand, for instance one with metadata that is
  // used for several calls.
  template <typename Handler>
  auto createInstance(ClientRequest<v1::CreateInstanceRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(createInstance(std::move(request), std::move(options)), std::move(onResponse));
  }
  // With ReturnMessage the response's metadata isn't part of the result; pass a handler of your
  // own if it is needed.
  template <typename Handler = ReturnMessage>
  auto createInstance(v1::CreateInstanceRequest message, Metadata metadata = {}, CallOptions options = {},
                      Handler onResponse = {}) {
    // The arguments are moved, so message and metadata are left empty or unspecified here and
    // mustn't be used after this line.
    return createInstance(ClientRequest<v1::CreateInstanceRequest>{std::move(message), std::move(metadata)},
                          std::move(options), std::move(onResponse));
  }
  // What the handler throws or returns concerns only this caller: the virtual method has no
  // knowledge of the handler.
  template <typename Handler>
  auto startInstance(ClientRequest<v1::StartInstanceRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(startInstance(std::move(request), std::move(options)), std::move(onResponse));
  }
  // The message parameter is a copy unless the caller moves it in. For a large request,
  // startInstance(std::move(message)) avoids that copy.
  template <typename Handler = ReturnMessage>
  auto startInstance(v1::StartInstanceRequest message, Metadata metadata = {}, CallOptions options = {},
                     Handler onResponse = {}) {
    return startInstance(ClientRequest<v1::StartInstanceRequest>{std::move(message), std::move(metadata)},
                         std::move(options), std::move(onResponse));
  }
  // The handler may return an asio::awaitable, for instance to await another call before giving
  // its own result.
  template <typename Handler>
  auto stopInstance(ClientRequest<v1::StopInstanceRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(stopInstance(std::move(request), std::move(options)), std::move(onResponse));
  }
  // To give a handler here, metadata and options must be given too, since they come before it:
  // stopInstance(message, {}, {}, handler).
  template <typename Handler = ReturnMessage>
  auto stopInstance(v1::StopInstanceRequest message, Metadata metadata = {}, CallOptions options = {},
                    Handler onResponse = {}) {
    return stopInstance(ClientRequest<v1::StopInstanceRequest>{std::move(message), std::move(metadata)},
                        std::move(options), std::move(onResponse));
  }
  // The first parameter decides between the overloads: a ClientRequest selects this one, a bare
  // RemoveInstanceRequest the one below.
  template <typename Handler>
  auto removeInstance(ClientRequest<v1::RemoveInstanceRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(removeInstance(std::move(request), std::move(options)), std::move(onResponse));
  }
  // An error status reaches the caller as an RpcError by default, so code that accepts a failed
  // removal needs a handler or a catch block.
  template <typename Handler = ReturnMessage>
  auto removeInstance(v1::RemoveInstanceRequest message, Metadata metadata = {}, CallOptions options = {},
                      Handler onResponse = {}) {
    return removeInstance(ClientRequest<v1::RemoveInstanceRequest>{std::move(message), std::move(metadata)},
                          std::move(options), std::move(onResponse));
  }
  // A handler can cut the response down to what is needed, and the awaited result then has the
  // handler's type instead of ListInstancesResponse.
  template <typename Handler>
  auto listInstances(ClientRequest<v1::ListInstancesRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(listInstances(std::move(request), std::move(options)), std::move(onResponse));
  }
  // Even a request without any settings needs a message object:
  // listInstances(v1::ListInstancesRequest{}) is the shortest call.
  template <typename Handler = ReturnMessage>
  auto listInstances(v1::ListInstancesRequest message, Metadata metadata = {}, CallOptions options = {},
                     Handler onResponse = {}) {
    return listInstances(ClientRequest<v1::ListInstancesRequest>{std::move(message), std::move(metadata)},
                         std::move(options), std::move(onResponse));
  }
  // Both unary overload kinds live in the interface, so they work the same for a caller who holds
  // the stub and one who holds only the interface.
  template <typename Handler>
  auto setAutoStart(ClientRequest<v1::SetAutoStartRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(setAutoStart(std::move(request), std::move(options)), std::move(onResponse));
  }
  // The returned awaitable must be used. Dropping it without awaiting also drops the response and
  // any error in it.
  template <typename Handler = ReturnMessage>
  auto setAutoStart(v1::SetAutoStartRequest message, Metadata metadata = {}, CallOptions options = {},
                    Handler onResponse = {}) {
    return setAutoStart(ClientRequest<v1::SetAutoStartRequest>{std::move(message), std::move(metadata)},
                        std::move(options), std::move(onResponse));
  }
  // The options move on unread; neither overload fills in a default timeout.
  template <typename Handler>
  auto renameInstance(ClientRequest<v1::RenameInstanceRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(renameInstance(std::move(request), std::move(options)), std::move(onResponse));
  }
  // Metadata given here is sent with the request; it isn't the metadata that comes back, which
  // only a handler on the whole response can see.
  template <typename Handler = ReturnMessage>
  auto renameInstance(v1::RenameInstanceRequest message, Metadata metadata = {}, CallOptions options = {},
                      Handler onResponse = {}) {
    return renameInstance(ClientRequest<v1::RenameInstanceRequest>{std::move(message), std::move(metadata)},
                          std::move(options), std::move(onResponse));
  }
  // The call expression is an argument of applyUnaryHandler, so the virtual method has returned
  // its awaitable before the handler is applied.
  template <typename Handler>
  auto dismissNotice(ClientRequest<v1::DismissNoticeRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(dismissNotice(std::move(request), std::move(options)), std::move(onResponse));
  }
  // Passing handler types other than ReturnMessage changes the type of the result, so declare the
  // variable that receives it with auto or the handler's type.
  template <typename Handler = ReturnMessage>
  auto dismissNotice(v1::DismissNoticeRequest message, Metadata metadata = {}, CallOptions options = {},
                     Handler onResponse = {}) {
    return dismissNotice(ClientRequest<v1::DismissNoticeRequest>{std::move(message), std::move(metadata)},
                         std::move(options), std::move(onResponse));
  }
  // The same request object type as in the virtual form is used, so changing between them means
  // adding or removing just the handler.
  template <typename Handler>
  auto restoreAllNotices(ClientRequest<v1::RestoreAllNoticesRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(restoreAllNotices(std::move(request), std::move(options)), std::move(onResponse));
  }
  // Four stages for a plain call: this overload, the handler overload, the virtual method, then
  // ReturnMessage on its response.
  template <typename Handler = ReturnMessage>
  auto restoreAllNotices(v1::RestoreAllNoticesRequest message, Metadata metadata = {}, CallOptions options = {},
                         Handler onResponse = {}) {
    return restoreAllNotices(ClientRequest<v1::RestoreAllNoticesRequest>{std::move(message), std::move(metadata)},
                             std::move(options), std::move(onResponse));
  }
  // The handler is moved and not copied on its way, so this overload itself accepts a handler that
  // can only be moved.
  template <typename Handler>
  auto setInstanceOrder(ClientRequest<v1::SetInstanceOrderRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(setInstanceOrder(std::move(request), std::move(options)), std::move(onResponse));
  }
  // The message is passed on as built by the caller; an empty one is sent like any other.
  template <typename Handler = ReturnMessage>
  auto setInstanceOrder(v1::SetInstanceOrderRequest message, Metadata metadata = {}, CallOptions options = {},
                        Handler onResponse = {}) {
    return setInstanceOrder(ClientRequest<v1::SetInstanceOrderRequest>{std::move(message), std::move(metadata)},
                            std::move(options), std::move(onResponse));
  }
  // A handler can process the logs in place and return a summary, which keeps the full
  // GetLogsResponse out of the caller's hands.
  template <typename Handler>
  auto getLogs(ClientRequest<v1::GetLogsRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(getLogs(std::move(request), std::move(options)), std::move(onResponse));
  }
  // The default result is the complete message; use streamLogs when entries should be handled
  // before the last one has arrived.
  template <typename Handler = ReturnMessage>
  auto getLogs(v1::GetLogsRequest message, Metadata metadata = {}, CallOptions options = {}, Handler onResponse = {}) {
    return getLogs(ClientRequest<v1::GetLogsRequest>{std::move(message), std::move(metadata)}, std::move(options),
                   std::move(onResponse));
  }
  // Takes a handler for LogEntry messages, the element type of this stream, and adapts it as
  // installInstance does for its updates.
  template <typename Handler>
  auto streamLogs(ClientRequest<v1::StreamLogsRequest> request, CallOptions options, Handler onResponse) {
    // The type given here, the lambda's parameter and the virtual method's handler must all name
    // LogEntry; changing one means changing the three.
    return applyStreamingHandler<v1::LogEntry>(
        [this, request = std::move(request),
         options = std::move(options)](StreamingHandler<v1::LogEntry> handler) mutable {
          // Runs after the adapter has supplied its handler. Request and options were moved into
          // the lambda, so they live as long as it does, even after streamLogs has returned.
          return streamLogs(std::move(request), std::move(options), std::move(handler));
        },
        std::move(onResponse));
  }
  // No deadline is set in this form, which suits a stream that is followed until the handler stops
  // reading.
  template <typename Handler>
  auto streamLogs(v1::StreamLogsRequest message, Handler onResponse) {
    return streamLogs(ClientRequest<v1::StreamLogsRequest>{std::move(message), {}}, CallOptions{},
                      std::move(onResponse));
  }
  // Use this form to limit the call: a 30 s timeout ends the stream 30 s after its start, even if
  // entries are still arriving.
  template <typename Handler>
  auto streamLogs(v1::StreamLogsRequest message, Metadata metadata, CallOptions options, Handler onResponse) {
    return streamLogs(ClientRequest<v1::StreamLogsRequest>{std::move(message), std::move(metadata)}, std::move(options),
                      std::move(onResponse));
  }
  // A status error means that the call failed. What the command itself reported, if the call
  // succeeded, has to be read from the ExecResponse.
  template <typename Handler>
  auto exec(ClientRequest<v1::ExecRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(exec(std::move(request), std::move(options)), std::move(onResponse));
  }
  // The handler is the fourth parameter, and its default makes exec(message) valid; streaming
  // methods have no such one-argument form.
  template <typename Handler = ReturnMessage>
  auto exec(v1::ExecRequest message, Metadata metadata = {}, CallOptions options = {}, Handler onResponse = {}) {
    return exec(ClientRequest<v1::ExecRequest>{std::move(message), std::move(metadata)}, std::move(options),
                std::move(onResponse));
  }
  // The response matters here when later process calls need a value from it, so a custom handler
  // should pass that value on.
  template <typename Handler>
  auto startProcess(ClientRequest<v1::StartProcessRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(startProcess(std::move(request), std::move(options)), std::move(onResponse));
  }
  // Awaiting this gives the StartProcessResponse only. Waiting for the process to end is a
  // separate waitProcess call.
  template <typename Handler = ReturnMessage>
  auto startProcess(v1::StartProcessRequest message, Metadata metadata = {}, CallOptions options = {},
                    Handler onResponse = {}) {
    return startProcess(ClientRequest<v1::StartProcessRequest>{std::move(message), std::move(metadata)},
                        std::move(options), std::move(onResponse));
  }
  // A handler can turn a deadline error into a value such as "still running", where ReturnMessage
  // would throw.
  template <typename Handler>
  auto waitProcess(ClientRequest<v1::WaitProcessRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(waitProcess(std::move(request), std::move(options)), std::move(onResponse));
  }
  // A limited wait is waitProcess(message, {}, options) with a timeout set; without one, this
  // overload adds no limit.
  template <typename Handler = ReturnMessage>
  auto waitProcess(v1::WaitProcessRequest message, Metadata metadata = {}, CallOptions options = {},
                   Handler onResponse = {}) {
    return waitProcess(ClientRequest<v1::WaitProcessRequest>{std::move(message), std::move(metadata)},
                       std::move(options), std::move(onResponse));
  }
  // The handler runs on the response of this one call, so it can't see whether a later resize has
  // already been sent.
  template <typename Handler>
  auto resizeProcess(ClientRequest<v1::ResizeProcessRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(resizeProcess(std::move(request), std::move(options)), std::move(onResponse));
  }
  // The response has to be awaited even if its content isn't of interest, since the default
  // handler reports failure by throwing there.
  template <typename Handler = ReturnMessage>
  auto resizeProcess(v1::ResizeProcessRequest message, Metadata metadata = {}, CallOptions options = {},
                     Handler onResponse = {}) {
    return resizeProcess(ClientRequest<v1::ResizeProcessRequest>{std::move(message), std::move(metadata)},
                         std::move(options), std::move(onResponse));
  }
  // A handler that returns normally on an error status keeps a failed kill from becoming an
  // exception.
  template <typename Handler>
  auto killProcess(ClientRequest<v1::KillProcessRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(killProcess(std::move(request), std::move(options)), std::move(onResponse));
  }
  // Success means that the call returned a message. Use waitProcess to learn about the process's
  // end.
  template <typename Handler = ReturnMessage>
  auto killProcess(v1::KillProcessRequest message, Metadata metadata = {}, CallOptions options = {},
                   Handler onResponse = {}) {
    return killProcess(ClientRequest<v1::KillProcessRequest>{std::move(message), std::move(metadata)},
                       std::move(options), std::move(onResponse));
  }
  // The update type is InstanceStateUpdate; the lambda below has to name it too.
  template <typename Handler>
  auto streamInstanceState(ClientRequest<v1::StreamInstanceStateRequest> request, CallOptions options,
                           Handler onResponse) {
    // The adapter receives a function that starts the call, not a call already made, as the
    // virtual method can only be called once its handler exists.
    return applyStreamingHandler<v1::InstanceStateUpdate>(
        [this, request = std::move(request),
         options = std::move(options)](StreamingHandler<v1::InstanceStateUpdate> handler) mutable {
          // Uses this when it runs, so destroying the client between making the awaitable and
          // running it would leave the pointer dangling.
          return streamInstanceState(std::move(request), std::move(options), std::move(handler));
        },
        std::move(onResponse));
  }
  // With two arguments there is no competing overload: the virtual method and its adapter take
  // three, the full message form four.
  template <typename Handler>
  auto streamInstanceState(v1::StreamInstanceStateRequest message, Handler onResponse) {
    return streamInstanceState(ClientRequest<v1::StreamInstanceStateRequest>{std::move(message), {}}, CallOptions{},
                               std::move(onResponse));
  }
  // The order is message, metadata, options, handler, the same as in the unary message form, but
  // here each must be given.
  template <typename Handler>
  auto streamInstanceState(v1::StreamInstanceStateRequest message, Metadata metadata, CallOptions options,
                           Handler onResponse) {
    return streamInstanceState(ClientRequest<v1::StreamInstanceStateRequest>{std::move(message), std::move(metadata)},
                               std::move(options), std::move(onResponse));
  }
  // Separate from streamInstanceState in request and update type, so one handler type serves both
  // only if it is generic.
  template <typename Handler>
  auto streamAllInstancesState(ClientRequest<v1::StreamAllInstancesStateRequest> request, CallOptions options,
                               Handler onResponse) {
    return applyStreamingHandler<v1::AllInstancesStateUpdate>(
        [this, request = std::move(request),
         options = std::move(options)](StreamingHandler<v1::AllInstancesStateUpdate> handler) mutable {
          // Both moves take effect because the lambda is mutable; in a const lambda they would
          // quietly become copies.
          return streamAllInstancesState(std::move(request), std::move(options), std::move(handler));
        },
        std::move(onResponse));
  }
  // The request is still a message object, even when it carries no fields the caller wants to set.
  template <typename Handler>
  auto streamAllInstancesState(v1::StreamAllInstancesStateRequest message, Handler onResponse) {
    return streamAllInstancesState(ClientRequest<v1::StreamAllInstancesStateRequest>{std::move(message), {}},
                                   CallOptions{}, std::move(onResponse));
  }
  template <typename Handler>
  auto streamAllInstancesState(v1::StreamAllInstancesStateRequest message, Metadata metadata, CallOptions options,
                               Handler onResponse) {
    return streamAllInstancesState(
        ClientRequest<v1::StreamAllInstancesStateRequest>{std::move(message), std::move(metadata)}, std::move(options),
        std::move(onResponse));
  }
  // The handler gets InstanceResourceMetrics messages. The call stays open while it runs, so slow
  // work inside it also prolongs the call.
  template <typename Handler>
  auto streamStatistics(ClientRequest<v1::StreamStatisticsRequest> request, CallOptions options, Handler onResponse) {
    return applyStreamingHandler<v1::InstanceResourceMetrics>(
        [this, request = std::move(request),
         options = std::move(options)](StreamingHandler<v1::InstanceResourceMetrics> handler) mutable {
          // Selects the virtual method by the handler's exact type. If the parameter were declared
          // auto, another type could arrive and select the template again.
          return streamStatistics(std::move(request), std::move(options), std::move(handler));
        },
        std::move(onResponse));
  }
  template <typename Handler>
  auto streamStatistics(v1::StreamStatisticsRequest message, Handler onResponse) {
    return streamStatistics(ClientRequest<v1::StreamStatisticsRequest>{std::move(message), {}}, CallOptions{},
                            std::move(onResponse));
  }
  // A timeout here limits the total time of collecting metrics; it isn't an interval between them.
  template <typename Handler>
  auto streamStatistics(v1::StreamStatisticsRequest message, Metadata metadata, CallOptions options,
                        Handler onResponse) {
    return streamStatistics(ClientRequest<v1::StreamStatisticsRequest>{std::move(message), std::move(metadata)},
                            std::move(options), std::move(onResponse));
  }
  // A handler can extract the ports and return them alone; errors then also have to be dealt with
  // in that handler.
  template <typename Handler>
  auto getPortConfiguration(ClientRequest<v1::GetPortConfigurationRequest> request, CallOptions options,
                            Handler onResponse) {
    return applyUnaryHandler(getPortConfiguration(std::move(request), std::move(options)), std::move(onResponse));
  }
  // Returns a snapshot from the moment the server answered; later changes don't alter the message.
  template <typename Handler = ReturnMessage>
  auto getPortConfiguration(v1::GetPortConfigurationRequest message, Metadata metadata = {}, CallOptions options = {},
                            Handler onResponse = {}) {
    return getPortConfiguration(ClientRequest<v1::GetPortConfigurationRequest>{std::move(message), std::move(metadata)},
                                std::move(options), std::move(onResponse));
  }
  // A handler can tell a rejected change by its status without using exceptions.
  template <typename Handler>
  auto setPortConfiguration(ClientRequest<v1::SetPortConfigurationRequest> request, CallOptions options,
                            Handler onResponse) {
    return applyUnaryHandler(setPortConfiguration(std::move(request), std::move(options)), std::move(onResponse));
  }
  // Build the message in full before the call, since this overload takes its own copy and later
  // edits to the caller's object aren't sent.
  template <typename Handler = ReturnMessage>
  auto setPortConfiguration(v1::SetPortConfigurationRequest message, Metadata metadata = {}, CallOptions options = {},
                            Handler onResponse = {}) {
    return setPortConfiguration(ClientRequest<v1::SetPortConfigurationRequest>{std::move(message), std::move(metadata)},
                                std::move(options), std::move(onResponse));
  }
  // Request and response types are distinct from those of the port methods, so mixing up the two
  // configurations fails to compile.
  template <typename Handler>
  auto getEnvConfiguration(ClientRequest<v1::GetEnvConfigurationRequest> request, CallOptions options,
                           Handler onResponse) {
    return applyUnaryHandler(getEnvConfiguration(std::move(request), std::move(options)), std::move(onResponse));
  }
  template <typename Handler = ReturnMessage>
  auto getEnvConfiguration(v1::GetEnvConfigurationRequest message, Metadata metadata = {}, CallOptions options = {},
                           Handler onResponse = {}) {
    return getEnvConfiguration(ClientRequest<v1::GetEnvConfigurationRequest>{std::move(message), std::move(metadata)},
                               std::move(options), std::move(onResponse));
  }
  template <typename Handler>
  auto setEnvConfiguration(ClientRequest<v1::SetEnvConfigurationRequest> request, CallOptions options,
                           Handler onResponse) {
    return applyUnaryHandler(setEnvConfiguration(std::move(request), std::move(options)), std::move(onResponse));
  }
  // Unlike a wrong table position, a wrong message type is caught by the compiler at this level.
  template <typename Handler = ReturnMessage>
  auto setEnvConfiguration(v1::SetEnvConfigurationRequest message, Metadata metadata = {}, CallOptions options = {},
                           Handler onResponse = {}) {
    return setEnvConfiguration(ClientRequest<v1::SetEnvConfigurationRequest>{std::move(message), std::move(metadata)},
                               std::move(options), std::move(onResponse));
  }
  template <typename Handler>
  auto getEnvHistory(ClientRequest<v1::GetEnvHistoryRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(getEnvHistory(std::move(request), std::move(options)), std::move(onResponse));
  }
  // The history comes back as one message, so the receive limit of the channel applies to all of
  // it together.
  template <typename Handler = ReturnMessage>
  auto getEnvHistory(v1::GetEnvHistoryRequest message, Metadata metadata = {}, CallOptions options = {},
                     Handler onResponse = {}) {
    return getEnvHistory(ClientRequest<v1::GetEnvHistoryRequest>{std::move(message), std::move(metadata)},
                         std::move(options), std::move(onResponse));
  }
  template <typename Handler>
  auto rollbackEnvConfiguration(ClientRequest<v1::RollbackEnvConfigurationRequest> request, CallOptions options,
                                Handler onResponse) {
    return applyUnaryHandler(rollbackEnvConfiguration(std::move(request), std::move(options)), std::move(onResponse));
  }
  // An RpcError from the default handler is the sign that the rollback was refused or its answer
  // was lost; the two differ in the status.
  template <typename Handler = ReturnMessage>
  auto rollbackEnvConfiguration(v1::RollbackEnvConfigurationRequest message, Metadata metadata = {},
                                CallOptions options = {}, Handler onResponse = {}) {
    return rollbackEnvConfiguration(
        ClientRequest<v1::RollbackEnvConfigurationRequest>{std::move(message), std::move(metadata)}, std::move(options),
        std::move(onResponse));
  }
  template <typename Handler>
  auto getResourceConfiguration(ClientRequest<v1::GetResourceConfigurationRequest> request, CallOptions options,
                                Handler onResponse) {
    return applyUnaryHandler(getResourceConfiguration(std::move(request), std::move(options)), std::move(onResponse));
  }
  // Reads through the same three overloads as the port and environment getters, with empty
  // metadata by default.
  template <typename Handler = ReturnMessage>
  auto getResourceConfiguration(v1::GetResourceConfigurationRequest message, Metadata metadata = {},
                                CallOptions options = {}, Handler onResponse = {}) {
    return getResourceConfiguration(
        ClientRequest<v1::GetResourceConfigurationRequest>{std::move(message), std::move(metadata)}, std::move(options),
        std::move(onResponse));
  }
  template <typename Handler>
  auto setResourceConfiguration(ClientRequest<v1::SetResourceConfigurationRequest> request, CallOptions options,
                                Handler onResponse) {
    return applyUnaryHandler(setResourceConfiguration(std::move(request), std::move(options)), std::move(onResponse));
  }
  // After a deadline error the server may still have applied the change, so read the configuration
  // again before assuming the old one.
  template <typename Handler = ReturnMessage>
  auto setResourceConfiguration(v1::SetResourceConfigurationRequest message, Metadata metadata = {},
                                CallOptions options = {}, Handler onResponse = {}) {
    return setResourceConfiguration(
        ClientRequest<v1::SetResourceConfigurationRequest>{std::move(message), std::move(metadata)}, std::move(options),
        std::move(onResponse));
  }
  // The handler gets ConfigurationChangeEvent messages; the adapter type, the lambda and the
  // virtual method must agree on that type.
  template <typename Handler>
  auto streamConfigurationChanges(ClientRequest<v1::StreamConfigurationChangesRequest> request, CallOptions options,
                                  Handler onResponse) {
    return applyStreamingHandler<v1::ConfigurationChangeEvent>(
        [this, request = std::move(request),
         options = std::move(options)](StreamingHandler<v1::ConfigurationChangeEvent> handler) mutable {
          // The request leaves the lambda here, so listening again after the stream ends takes a
          // new call with a new request.
          return streamConfigurationChanges(std::move(request), std::move(options), std::move(handler));
        },
        std::move(onResponse));
  }
  // Starts with default options, so the stream isn't limited by a deadline from this side.
  template <typename Handler>
  auto streamConfigurationChanges(v1::StreamConfigurationChangesRequest message, Handler onResponse) {
    return streamConfigurationChanges(ClientRequest<v1::StreamConfigurationChangesRequest>{std::move(message), {}},
                                      CallOptions{}, std::move(onResponse));
  }
  template <typename Handler>
  auto streamConfigurationChanges(v1::StreamConfigurationChangesRequest message, Metadata metadata, CallOptions options,
                                  Handler onResponse) {
    return streamConfigurationChanges(
        ClientRequest<v1::StreamConfigurationChangesRequest>{std::move(message), std::move(metadata)},
        std::move(options), std::move(onResponse));
  }
  // The handler is useful here because the connection may end along with the engine, and it can
  // accept such an error as a normal outcome.
  template <typename Handler>
  auto shutdown(ClientRequest<v1::ShutdownRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(shutdown(std::move(request), std::move(options)), std::move(onResponse));
  }
  // By default such an error is thrown as an RpcError, even if the engine did act on the request.
  template <typename Handler = ReturnMessage>
  auto shutdown(v1::ShutdownRequest message, Metadata metadata = {}, CallOptions options = {},
                Handler onResponse = {}) {
    return shutdown(ClientRequest<v1::ShutdownRequest>{std::move(message), std::move(metadata)}, std::move(options),
                    std::move(onResponse));
  }
  template <typename Handler>
  auto checkLocalNetwork(ClientRequest<v1::CheckLocalNetworkRequest> request, CallOptions options, Handler onResponse) {
    return applyUnaryHandler(checkLocalNetwork(std::move(request), std::move(options)), std::move(onResponse));
  }
  // The answer about the network is in the message. An RpcError says only that the engine couldn't
  // be asked or couldn't answer.
  template <typename Handler = ReturnMessage>
  auto checkLocalNetwork(v1::CheckLocalNetworkRequest message, Metadata metadata = {}, CallOptions options = {},
                         Handler onResponse = {}) {
    return checkLocalNetwork(ClientRequest<v1::CheckLocalNetworkRequest>{std::move(message), std::move(metadata)},
                             std::move(options), std::move(onResponse));
  }
};

// Carries every call over a shared channel, which it never creates or shuts
// down. Calls complete through gRPC's callback API and resume on the caller's
// executor.
class ContainerEngineClientStub final : public ContainerEngineClientInterface {
 public:
  // Explicit, so a channel pointer doesn't silently turn into a stub. Other stubs, such as the
  // catalog's, take the same pointer type and can share one channel with this one.
  explicit ContainerEngineClientStub(std::shared_ptr<grpc::Channel> client) : client_(std::move(client)) {}

  using ContainerEngineClientInterface::checkLocalNetwork;
  using ContainerEngineClientInterface::createInstance;
  using ContainerEngineClientInterface::dismissNotice;
  using ContainerEngineClientInterface::exec;
  using ContainerEngineClientInterface::getEnvConfiguration;
  using ContainerEngineClientInterface::getEnvHistory;
  using ContainerEngineClientInterface::getLogs;
  using ContainerEngineClientInterface::getPortConfiguration;
  using ContainerEngineClientInterface::getResourceConfiguration;
  using ContainerEngineClientInterface::imageExists;
  using ContainerEngineClientInterface::installInstance;
  using ContainerEngineClientInterface::killProcess;
  using ContainerEngineClientInterface::listInstances;
  using ContainerEngineClientInterface::ping;
  using ContainerEngineClientInterface::pullImage;
  using ContainerEngineClientInterface::removeInstance;
  using ContainerEngineClientInterface::renameInstance;
  using ContainerEngineClientInterface::resizeProcess;
  using ContainerEngineClientInterface::restoreAllNotices;
  using ContainerEngineClientInterface::rollbackEnvConfiguration;
  using ContainerEngineClientInterface::setAutoStart;
  using ContainerEngineClientInterface::setEnvConfiguration;
  using ContainerEngineClientInterface::setInstanceOrder;
  using ContainerEngineClientInterface::setPortConfiguration;
  using ContainerEngineClientInterface::setResourceConfiguration;
  using ContainerEngineClientInterface::shutdown;
  using ContainerEngineClientInterface::startInstance;
  using ContainerEngineClientInterface::startProcess;
  using ContainerEngineClientInterface::stopInstance;
  using ContainerEngineClientInterface::streamAllInstancesState;
  using ContainerEngineClientInterface::streamConfigurationChanges;
  using ContainerEngineClientInterface::streamInstanceState;
  using ContainerEngineClientInterface::streamLogs;
  using ContainerEngineClientInterface::streamStatistics;
  using ContainerEngineClientInterface::waitProcess;

  // Declaring a ping here hides the base class's overloads of that name. The using-declarations
  // above bring them back, so ping(message) also compiles on a stub and not only through the
  // interface. A new method needs both the override and its using-declaration.
  asio::awaitable<UnaryResponse<v1::PingResponse>> ping(ClientRequest<v1::PingRequest> request,
                                                        CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::PullImageResponse>> pullImage(ClientRequest<v1::PullImageRequest> request,
                                                                  CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::ImageExistsResponse>> imageExists(ClientRequest<v1::ImageExistsRequest> request,
                                                                      CallOptions options) override;
  // The using-declaration brings in the virtual method as well, but this override has the same
  // signature and takes its place, so no ambiguity arises.
  asio::awaitable<void> installInstance(ClientRequest<v1::InstallInstanceRequest> request, CallOptions options,
                                        StreamingHandler<v1::InstallInstanceUpdate> onResponse) override;
  asio::awaitable<UnaryResponse<v1::CreateInstanceResponse>> createInstance(
      ClientRequest<v1::CreateInstanceRequest> request, CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::StartInstanceResponse>> startInstance(
      ClientRequest<v1::StartInstanceRequest> request, CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::StopInstanceResponse>> stopInstance(ClientRequest<v1::StopInstanceRequest> request,
                                                                        CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::RemoveInstanceResponse>> removeInstance(
      ClientRequest<v1::RemoveInstanceRequest> request, CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::ListInstancesResponse>> listInstances(
      ClientRequest<v1::ListInstancesRequest> request, CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::SetAutoStartResponse>> setAutoStart(ClientRequest<v1::SetAutoStartRequest> request,
                                                                        CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::RenameInstanceResponse>> renameInstance(
      ClientRequest<v1::RenameInstanceRequest> request, CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::DismissNoticeResponse>> dismissNotice(
      ClientRequest<v1::DismissNoticeRequest> request, CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::RestoreAllNoticesResponse>> restoreAllNotices(
      ClientRequest<v1::RestoreAllNoticesRequest> request, CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::SetInstanceOrderResponse>> setInstanceOrder(
      ClientRequest<v1::SetInstanceOrderRequest> request, CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::GetLogsResponse>> getLogs(ClientRequest<v1::GetLogsRequest> request,
                                                              CallOptions options) override;
  // Being an exact non-template match for a StreamingHandler<v1::LogEntry>, this override is what
  // the interface's adapter lambda reaches through the virtual call.
  asio::awaitable<void> streamLogs(ClientRequest<v1::StreamLogsRequest> request, CallOptions options,
                                   StreamingHandler<v1::LogEntry> onResponse) override;
  asio::awaitable<UnaryResponse<v1::ExecResponse>> exec(ClientRequest<v1::ExecRequest> request,
                                                        CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::StartProcessResponse>> startProcess(ClientRequest<v1::StartProcessRequest> request,
                                                                        CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::WaitProcessResponse>> waitProcess(ClientRequest<v1::WaitProcessRequest> request,
                                                                      CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::ResizeProcessResponse>> resizeProcess(
      ClientRequest<v1::ResizeProcessRequest> request, CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::KillProcessResponse>> killProcess(ClientRequest<v1::KillProcessRequest> request,
                                                                      CallOptions options) override;
  asio::awaitable<void> streamInstanceState(ClientRequest<v1::StreamInstanceStateRequest> request, CallOptions options,
                                            StreamingHandler<v1::InstanceStateUpdate> onResponse) override;
  asio::awaitable<void> streamAllInstancesState(ClientRequest<v1::StreamAllInstancesStateRequest> request,
                                                CallOptions options,
                                                StreamingHandler<v1::AllInstancesStateUpdate> onResponse) override;
  asio::awaitable<void> streamStatistics(ClientRequest<v1::StreamStatisticsRequest> request, CallOptions options,
                                         StreamingHandler<v1::InstanceResourceMetrics> onResponse) override;
  asio::awaitable<UnaryResponse<v1::GetPortConfigurationResponse>> getPortConfiguration(
      ClientRequest<v1::GetPortConfigurationRequest> request, CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::SetPortConfigurationResponse>> setPortConfiguration(
      ClientRequest<v1::SetPortConfigurationRequest> request, CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::GetEnvConfigurationResponse>> getEnvConfiguration(
      ClientRequest<v1::GetEnvConfigurationRequest> request, CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::SetEnvConfigurationResponse>> setEnvConfiguration(
      ClientRequest<v1::SetEnvConfigurationRequest> request, CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::GetEnvHistoryResponse>> getEnvHistory(
      ClientRequest<v1::GetEnvHistoryRequest> request, CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::RollbackEnvConfigurationResponse>> rollbackEnvConfiguration(
      ClientRequest<v1::RollbackEnvConfigurationRequest> request, CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::GetResourceConfigurationResponse>> getResourceConfiguration(
      ClientRequest<v1::GetResourceConfigurationRequest> request, CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::SetResourceConfigurationResponse>> setResourceConfiguration(
      ClientRequest<v1::SetResourceConfigurationRequest> request, CallOptions options) override;
  asio::awaitable<void> streamConfigurationChanges(ClientRequest<v1::StreamConfigurationChangesRequest> request,
                                                   CallOptions options,
                                                   StreamingHandler<v1::ConfigurationChangeEvent> onResponse) override;
  // Overrides the remote operation only; the stub has no cleanup to do before it is destroyed.
  asio::awaitable<UnaryResponse<v1::ShutdownResponse>> shutdown(ClientRequest<v1::ShutdownRequest> request,
                                                                CallOptions options) override;
  asio::awaitable<UnaryResponse<v1::CheckLocalNetworkResponse>> checkLocalNetwork(
      ClientRequest<v1::CheckLocalNetworkRequest> request, CallOptions options) override;

 private:
  // Set in the constructor and handed to every call. Shared ownership keeps the channel alive at
  // least as long as the stub, even if the code that made the channel has let go of it.
  std::shared_ptr<grpc::Channel> client_;
};

}  // namespace mirn::wire
