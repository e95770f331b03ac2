/*
 * Sends one encoded message and turns gRPC's completion callback into an awaited result. Buffers
 * and context live in one state shared by the coroutine and its callbacks, so they outlast
 * whichever lets go first. A failed call comes back as an error value in the result, not as an
 * exception.
 */
#include "wire/unary_call.h"

#include "wire/await_completion.h"
#include "wire/callback_queue.h"

#include <grpcpp/generic/generic_stub.h>

namespace mirn::wire {
namespace {

// Everything gRPC uses until the call completes.
struct UnaryCallState {
  explicit UnaryCallState(std::shared_ptr<grpc::Channel> channel) : stub(std::move(channel)) {}

  grpc::GenericStub stub;
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
};

}  // namespace

asio::awaitable<EncodedUnaryResponse> callUnaryEncoded(std::shared_ptr<grpc::Channel> channel, std::string path,
                                                       Metadata metadata, grpc::ByteBuffer request,
                                                       CallOptions options) {
  holdCallbackQueue();
  const auto state = std::make_shared<UnaryCallState>(std::move(channel));
  try {
    // Metadata that is refused here ends the call with the error alone, both metadata fields
    // empty.
    prepareClientContext(state->context, metadata, options);
  } catch (const RpcError& error) {
    co_return EncodedUnaryResponse{{}, error, {}};
  }
  state->request = std::move(request);

  // Named rather than temporary: g++ 12 can destroy the captures of a
  // temporary lambda in a co_await expression twice.
  auto startCall = [state, path](std::function<void(grpc::Status)> completion) {
    state->stub.UnaryCall(&state->context, path, grpc::StubOptions(), &state->request, &state->response,
                          [completion](const grpc::Status& status) { completion(status); });
  };
  // TryCancel only requests the end; the completion still arrives, and its status decides the
  // outcome.
  auto cancelCall = [state] { state->context.TryCancel(); };
  auto completing = awaitCompletion<grpc::Status>(std::move(startCall), std::move(cancelCall));
  const grpc::Status status = co_await std::move(completing);

  // Server metadata may be read only now that the call has completed. The empty buffer is a
  // placeholder that either branch below replaces.
  EncodedUnaryResponse response{metadataFrom(state->context.GetServerInitialMetadata()), grpc::ByteBuffer(),
                                metadataFrom(state->context.GetServerTrailingMetadata())};
  if (status.ok()) {
    response.result = std::move(state->response);
  } else {
    // The trailers are copied, so both the error and the response carry them.
    response.result = RpcError::fromStatus(status, response.trailingMetadata);
  }
  co_return response;
}

}  // namespace mirn::wire
