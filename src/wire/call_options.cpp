/*
 * Puts a call's metadata and options onto a gRPC client context. All metadata is checked before
 * the context is touched, then only the options that hold a value are applied.
 */
#include "wire/call_options.h"

#include "wire/rpc_error.h"

namespace mirn::wire {
namespace {

grpc_compression_algorithm algorithmFor(const Compression compression) {
  switch (compression) {
    case Compression::none: return GRPC_COMPRESS_NONE;
    case Compression::deflate: return GRPC_COMPRESS_DEFLATE;
    case Compression::gzip: return GRPC_COMPRESS_GZIP;
  }
  // Reached only by a value outside the enumerators, which falls back to no compression.
  return GRPC_COMPRESS_NONE;
}

}  // namespace

void prepareClientContext(grpc::ClientContext& context, const Metadata& metadata, const CallOptions& options) {
  for (const auto& [key, value] : metadata) {
    if (const auto reason = invalidMetadataReason(key, value)) {
      throw RpcError(grpc::StatusCode::INVALID_ARGUMENT, *reason);
    }
  }
  for (const auto& [key, value] : metadata) context.AddMetadata(key, value);
  // The deadline is absolute: a 5 s timeout at 12:00:00 gives 12:00:05, and a zero timeout has
  // expired at once.
  if (options.timeout) context.set_deadline(std::chrono::system_clock::now() + *options.timeout);
  if (options.waitForReady) context.set_wait_for_ready(*options.waitForReady);
  if (options.compression) context.set_compression_algorithm(algorithmFor(*options.compression));
}

}  // namespace mirn::wire
