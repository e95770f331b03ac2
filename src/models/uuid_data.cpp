/*
 * Wraps the conversion of raw bytes to a UUID so that a failure becomes an exception carrying the
 * received length.
 */
#include "models/uuid_data.h"

namespace mirn {

// The base class is initialized first, so the message is built from `source` before it is moved
// into the member.
InvalidUUIDBytesError::InvalidUUIDBytesError(std::int64_t dataLength, std::string source)
    : std::runtime_error("Invalid UUID bytes (length: " + std::to_string(dataLength) + ") from source: " + source),
      dataLength_(dataLength),
      source_(std::move(source)) {}

Uuid uuidFromData(std::span<const std::uint8_t> data) {
  if (const auto uuid = Uuid::fromBytes(data)) return *uuid;
  throw InvalidUUIDBytesError(static_cast<std::int64_t>(data.size()), "unknown");
}

}  // namespace mirn
