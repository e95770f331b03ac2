// The one gRPC channel an engine client keeps to the engine's Unix socket,
// with the stubs of both services on it, and the watcher that notices when an
// established connection is lost.
#pragma once

#include <grpcpp/channel.h>

#include <functional>
#include <memory>
#include <string>

#include "wire/catalog_service_client.h"
#include "wire/container_engine_client.h"

namespace mirn {

struct EngineConnection {
  explicit EngineConnection(std::shared_ptr<grpc::Channel> channel)
      : channel(channel), engine(channel), catalog(channel) {}

  std::shared_ptr<grpc::Channel> channel;
  wire::ContainerEngineClientStub engine;
  wire::CatalogServiceClientStub catalog;
};

// A plaintext channel to the socket at `path`. Every method of both services
// waits for the connection to become ready and has no deadline; retries are
// off; the channel has its own subchannel pool, so no two channels ever share
// a connection and a new channel after a lost one really connects anew. It
// takes replies up to wire::kMaxReplyBytes, the largest the engine sends.
std::shared_ptr<grpc::Channel> makeEngineChannel(const std::string& path);

// How a watched connection ended after it had been established.
enum class ConnectionEnd { failed, closed };

// Watches `channel` on a process-wide thread. Once the channel has been READY
// and then leaves READY, calls `onEnd` once (from that thread) and stops; a
// return to IDLE after the channel first left it counts as such an end, even
// when the READY in between was too short to be seen. A channel that never
// became ready is watched on without a call. Watching
// also stops, without a call, as soon as `wanted` answers false; it is asked
// from time to time, so the channel is released soon after its owner is gone.
void watchEngineChannel(std::shared_ptr<grpc::Channel> channel, std::function<bool()> wanted,
                        std::function<void(ConnectionEnd)> onEnd);

}  // namespace mirn
