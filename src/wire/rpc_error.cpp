/*
 * Builds the exception that carries a failed call's outcome, and composes its text once, at
 * construction, so that `what()` only returns a stored string. Incoming codes are normalised first
 * and the text is made from the stored members, so code and text agree.
 */
#include "wire/rpc_error.h"

#include "platform/exception_text.h"

#include <utility>

namespace mirn::wire {
namespace {

// NOT_FOUND with the message `no app` and a null cause gives `notFound: "no app"`.
std::string describe(const grpc::StatusCode code, const std::string& message, const std::exception_ptr& cause) {
  std::string text = std::string(statusCodeName(code)) + ": \"" + message + "\"";
  if (cause) text += " (cause: \"" + exceptionText(cause) + "\")";
  return text;
}

}  // namespace

// The views refer to string literals, so they stay valid for the whole run. Numbers outside the
// enum fall to the default.
std::string_view statusCodeName(const grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "ok";
    case grpc::StatusCode::CANCELLED: return "cancelled";
    case grpc::StatusCode::UNKNOWN: return "unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "invalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "deadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "notFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "alreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "permissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "resourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "failedPrecondition";
    case grpc::StatusCode::ABORTED: return "aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "outOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "unimplemented";
    case grpc::StatusCode::INTERNAL: return "internalError";
    case grpc::StatusCode::UNAVAILABLE: return "unavailable";
    case grpc::StatusCode::DATA_LOSS: return "dataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "unauthenticated";
    default: return "unknown";
  }
}

// Members initialise in the order the class declares them. description_ is declared last because
// describe reads code_, message_ and cause_, which must be set by then.
RpcError::RpcError(const grpc::StatusCode code, std::string message, Metadata metadata, std::exception_ptr cause)
    : code_(code == grpc::StatusCode::OK ? grpc::StatusCode::UNKNOWN : code),
      message_(std::move(message)),
      metadata_(std::move(metadata)),
      cause_(std::move(cause)),
      description_(describe(code_, message_, cause_)) {}

RpcError RpcError::fromStatus(const grpc::Status& status, Metadata trailingMetadata) {
  return RpcError(status.error_code(), status.error_message(), std::move(trailingMetadata));
}

}  // namespace mirn::wire
