// What a unary call hands its response handler.
#pragma once

#include "wire/metadata.h"
#include "wire/rpc_error.h"

#include <utility>
#include <variant>

namespace mirn::wire {

// The request message of a call together with its custom metadata.
template <typename M>
struct ClientRequest {
  M message;
  Metadata metadata;
};

// The initial metadata, the response message or the error that took its
// place, and the trailing metadata. A call refused before it was sent has
// only the error.
template <typename M>
struct UnaryResponse {
  Metadata initialMetadata;
  std::variant<M, RpcError> result;
  Metadata trailingMetadata;

  // The message, or throws the error.
  M message() && {
    if (auto* const error = std::get_if<RpcError>(&result)) throw *error;
    return std::move(std::get<M>(result));
  }
};

// The default handler of unary calls: the response message, or the error thrown.
struct ReturnMessage {
  template <typename M>
  M operator()(UnaryResponse<M> response) const {
    return std::move(response).message();
  }
};

}  // namespace mirn::wire
