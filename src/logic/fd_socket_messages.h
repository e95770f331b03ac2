// The JSON request and reply of the descriptor-passing socket.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/coding.h"

namespace mirn {

// Sent with the descriptors of standard input, standard output and, when the
// caller has one, standard error, in this order.
struct CreateProcessFDRequest {
  std::string instanceId;
  std::string containerName;
  std::vector<std::string> command;
  bool terminal;

  friend bool operator==(const CreateProcessFDRequest&, const CreateProcessFDRequest&) = default;
};

// The engine answers with exactly one of the two.
struct CreateProcessFDResponse {
  std::optional<std::string> processId;
  std::optional<std::string> error;

  static CreateProcessFDResponse withProcessId(std::string processId) { return {std::move(processId), std::nullopt}; }
  static CreateProcessFDResponse withError(std::string error) { return {std::nullopt, std::move(error)}; }

  friend bool operator==(const CreateProcessFDResponse&, const CreateProcessFDResponse&) = default;
};

template <>
struct Coding<CreateProcessFDRequest> {
  static CreateProcessFDRequest decode(const Decoder& d);
  static void encode(Encoder& e, const CreateProcessFDRequest& v);
};

template <>
struct Coding<CreateProcessFDResponse> {
  static CreateProcessFDResponse decode(const Decoder& d);
  static void encode(Encoder& e, const CreateProcessFDResponse& v);
};

}  // namespace mirn
