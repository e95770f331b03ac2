// Errors of the container runtime. `what()` carries the whole text, the
// system's own description of the cause included, because callers search it
// (a refused connection, a TLS failure).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace mirn::runtime {

enum class RuntimeErrorCode { notFound, unsupported, timeout, invalidArgument, invalidState, internal };

class RuntimeError : public std::runtime_error {
 public:
  RuntimeError(RuntimeErrorCode code, const std::string& message);

  RuntimeErrorCode code() const { return code_; }

 private:
  RuntimeErrorCode code_;
};

// A registry that answered with an unexpected status (then `status` holds it)
// or that could not be reached or understood (no status).
class RegistryError : public std::runtime_error {
 public:
  explicit RegistryError(const std::string& message, std::optional<long> status = std::nullopt);

  const std::optional<long>& status() const { return status_; }

 private:
  std::optional<long> status_;
};

// What an unpack that was asked to stop fails with (RuntimeError, internal).
inline constexpr const char* kUnpackStopped = "The image unpack was cancelled";

// The name of a code as it appears in texts ("notFound").
const char* codeName(RuntimeErrorCode code);

}  // namespace mirn::runtime
