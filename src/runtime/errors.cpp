/*
 * Defines the constructors of the runtime's two exception types, which hand the message to
 * std::runtime_error and keep a code or an optional status beside it, and the mapping from codes
 * to text.
 */
#include "runtime/errors.h"

namespace mirn::runtime {

RuntimeError::RuntimeError(RuntimeErrorCode code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

RegistryError::RegistryError(const std::string& message, std::optional<long> status)
    : std::runtime_error(message), status_(status) {}

const char* codeName(RuntimeErrorCode code) {
  switch (code) {
    case RuntimeErrorCode::notFound: return "notFound";
    case RuntimeErrorCode::unsupported: return "unsupported";
    case RuntimeErrorCode::timeout: return "timeout";
    case RuntimeErrorCode::invalidArgument: return "invalidArgument";
    case RuntimeErrorCode::invalidState: return "invalidState";
    case RuntimeErrorCode::internal: return "internal";
  }
  // Reached only by a value outside the enumerators, which then reads as "internal".
  return "internal";
}

}  // namespace mirn::runtime
