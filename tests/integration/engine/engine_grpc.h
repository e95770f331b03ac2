// Calls on the engine's gRPC socket that several engine tests make.
#pragma once

#include <filesystem>
#include <memory>

namespace grpc {
class Channel;
class Status;
}  // namespace grpc

namespace mirn::testing {

std::shared_ptr<grpc::Channel> channelTo(const std::filesystem::path& socket);

// The engine's own Shutdown.
grpc::Status grpcShutdown(const std::filesystem::path& socket, bool stopContainers);

}  // namespace mirn::testing
