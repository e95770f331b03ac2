// Checks of host port numbers.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace mirn {

class PortValidationError : public std::runtime_error {
 public:
  enum class Kind { outOfRange, portUnavailable };

  static PortValidationError outOfRange(std::int64_t port);
  static PortValidationError portUnavailable(std::int64_t port);

  Kind kind() const { return kind_; }
  std::int64_t port() const { return port_; }

  friend bool operator==(const PortValidationError& a, const PortValidationError& b) {
    return a.kind_ == b.kind_ && a.port_ == b.port_;
  }

 private:
  PortValidationError(Kind kind, std::int64_t port, const std::string& message)
      : std::runtime_error(message), kind_(kind), port_(port) {}

  Kind kind_;
  std::int64_t port_;
};

struct PortRange {
  std::int64_t lowerBound;
  std::int64_t upperBound;
  bool contains(std::int64_t port) const { return port >= lowerBound && port <= upperBound; }
};

class PortValidator {
 public:
  PortValidator() = delete;

  static constexpr PortRange validRange{1, 65535};

  // Whether a TCP socket with SO_REUSEADDR can bind 127.0.0.1 at `port`
  // right now. A listener on the port makes the answer false. Numbers
  // outside 0 to 65535 answer false.
  static bool isPortAvailable(std::int64_t port);
  // Throws PortValidationError::outOfRange outside 1 to 65535.
  static void validatePortRange(std::int64_t port);
};

}  // namespace mirn
