// Encodes and decodes messages by hand, so that failures carry the texts that
// callers see: INVALID_ARGUMENT "Can't serialize message of type X." and
// "Can't deserialize to message of type X.".
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>

namespace mirn::wire {

// Throws RpcError INVALID_ARGUMENT when the message cannot be encoded.
grpc::ByteBuffer serializeMessage(const google::protobuf::Message& message);

// Fills `message`, which must be empty, from the bytes. Throws RpcError
// INVALID_ARGUMENT naming the message's type when the bytes do not parse
// (malformed encoding, invalid UTF-8 in a string field, nesting too deep).
void parseMessage(const grpc::ByteBuffer& bytes, google::protobuf::Message& message);

template <typename M>
M parseMessage(const grpc::ByteBuffer& bytes) {
  M message;
  parseMessage(bytes, message);
  return message;
}

}  // namespace mirn::wire
