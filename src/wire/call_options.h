// Per-call settings of a client call. An unset option leaves the channel's
// configuration in force.
//
// The maximum request and response message sizes and the retry or hedging
// policy have no per-call setting in gRPC C++: they are channel arguments and
// service configuration, set where the channel is made
// (GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH and
// the "retryPolicy"/"hedgingPolicy" of the service config). The default
// receive limit is 4 MiB.
#pragma once

#include "wire/metadata.h"

#include <grpcpp/client_context.h>

#include <chrono>
#include <optional>

namespace mirn::wire {

enum class Compression { none, deflate, gzip };

struct CallOptions {
  std::optional<std::chrono::nanoseconds> timeout;
  std::optional<bool> waitForReady;
  std::optional<Compression> compression;
};

// Applies the options and the metadata to a fresh context. Throws RpcError
// INVALID_ARGUMENT naming the entry when gRPC could not send the metadata,
// before anything reaches gRPC.
void prepareClientContext(grpc::ClientContext& context, const Metadata& metadata, const CallOptions& options);

}  // namespace mirn::wire
