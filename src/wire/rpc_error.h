// The error of a failed call: a status code other than OK, a message, metadata
// and an optional cause. Services throw it to end a call with that status, and
// clients receive it for a call that did not succeed.
#pragma once

#include "wire/metadata.h"

#include <grpcpp/support/status.h>

#include <exception>
#include <string>
#include <string_view>

namespace mirn::wire {

// The name of a status code in error texts, as in "internalError" for INTERNAL.
std::string_view statusCodeName(grpc::StatusCode code);

class RpcError : public std::exception {
 public:
  // A code of OK is not an error; it is turned into UNKNOWN.
  RpcError(grpc::StatusCode code, std::string message, Metadata metadata = {}, std::exception_ptr cause = nullptr);

  // The error a client builds from the status a server sent; it has no cause.
  static RpcError fromStatus(const grpc::Status& status, Metadata trailingMetadata = {});

  grpc::StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }
  const Metadata& metadata() const { return metadata_; }
  const std::exception_ptr& cause() const { return cause_; }

  // The status a server ends the call with; the metadata travels separately as trailers.
  grpc::Status status() const { return grpc::Status(code_, message_); }

  // `<name>: "<message>"`, then ` (cause: "<cause>")` when there is a cause.
  // Nothing is escaped and the metadata never appears.
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  grpc::StatusCode code_;
  std::string message_;
  Metadata metadata_;
  std::exception_ptr cause_;
  std::string description_;
};

}  // namespace mirn::wire
