/*
 * Reaches an engine over gRPC on a Unix socket, with one blocking Shutdown call built on a fresh
 * channel and returned as its bare status.
 */
#include "engine/engine_grpc.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "vantorell/engine/v1/engine.grpc.pb.h"

namespace mirn::testing {

namespace engine_v1 = ::vantorell::engine::v1;

std::shared_ptr<grpc::Channel> channelTo(const std::filesystem::path& socket) {
  // The channel connects lazily: a missing socket shows in the first call's status, not here.
  return grpc::CreateChannel("unix:" + socket.string(), grpc::InsecureChannelCredentials());
}

grpc::Status grpcShutdown(const std::filesystem::path& socket, bool stopContainers) {
  grpc::ClientContext context;
  engine_v1::ShutdownRequest request;
  request.set_stop_containers(stopContainers);
  engine_v1::ShutdownResponse response;
  return engine_v1::ContainerEngine::NewStub(channelTo(socket))->Shutdown(&context, request, &response);
}

}  // namespace mirn::testing
