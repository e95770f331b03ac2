/*
 * Moves protobuf messages into and out of gRPC byte buffers, turning each failure into an RpcError
 * that names the message type.
 */
#include "wire/message_codec.h"

#include "wire/rpc_error.h"
#include "wire/wire_type_name.h"

#include <string>
#include <vector>

namespace mirn::wire {

// A message with no fields set encodes to zero bytes, which is a success and not an error.
grpc::ByteBuffer serializeMessage(const google::protobuf::Message& message) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    throw RpcError(grpc::StatusCode::INVALID_ARGUMENT,
                   "Can't serialize message of type " + wireTypeName(*message.GetDescriptor()) + ".");
  }
  // The slice copies the string and the buffer keeps its own reference to the slice, so both
  // locals may go away on return.
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// gRPC may hand over one message in several slices, while ParseFromString needs contiguous bytes,
// so they are joined first: slices of 3 and 5 bytes become one string of 8. Zero bytes parse as a
// message with default values. A failed Dump and a failed parse both fall through to the same
// throw, after which `message` may be partly filled.
void parseMessage(const grpc::ByteBuffer& bytes, google::protobuf::Message& message) {
  std::vector<grpc::Slice> slices;
  std::string joined;
  if (bytes.Dump(&slices).ok()) {
    for (const auto& slice : slices) joined.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    if (message.ParseFromString(joined)) return;
  }
  throw RpcError(grpc::StatusCode::INVALID_ARGUMENT,
                 "Can't deserialize to message of type " + wireTypeName(*message.GetDescriptor()) + ".");
}

}  // namespace mirn::wire
