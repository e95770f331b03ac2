// A UUID from its 16 raw bytes, the form in which install requests carry an
// instance's identifier. The bytes of a Uuid are Uuid::bytes().
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "platform/uuid.h"

namespace mirn {

class InvalidUUIDBytesError : public std::runtime_error {
 public:
  InvalidUUIDBytesError(std::int64_t dataLength, std::string source);

  // The number of bytes received.
  std::int64_t dataLength() const { return dataLength_; }
  // Where the bytes came from.
  const std::string& source() const { return source_; }
  // "Invalid UUID bytes (length: <n>) from source: <source>".
  std::string errorDescription() const { return what(); }

 private:
  std::int64_t dataLength_;
  std::string source_;
};

// The UUID whose bytes are exactly `data`, in RFC 4122 order (byte 0 gives the
// first two digits of the text form). Any other length, none included, throws
// InvalidUUIDBytesError with the source "unknown".
Uuid uuidFromData(std::span<const std::uint8_t> data);

}  // namespace mirn
