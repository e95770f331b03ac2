// Failures of the descriptor-passing socket.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace mirn {

// An exception that keeps the failure's kind and error number beside the readable text, so callers
// can branch on them without parsing what(). The constructor is private: new errors come from the
// factories, which pair each kind with its wording.
class FDSocketError : public std::runtime_error {
 public:
  enum class Kind {
    socketCreationFailed,
    connectFailed,
    bindFailed,
    listenFailed,
    sendFailed,
    receiveFailed,
    pathTooLong,
    invalidResponse,
  };

  // The six system-call failures carry the call's error number.
  static FDSocketError socketCreationFailed(std::int32_t errorNumber);
  static FDSocketError connectFailed(std::int32_t errorNumber);
  static FDSocketError bindFailed(std::int32_t errorNumber);
  static FDSocketError listenFailed(std::int32_t errorNumber);
  static FDSocketError sendFailed(std::int32_t errorNumber);
  static FDSocketError receiveFailed(std::int32_t errorNumber);
  static FDSocketError pathTooLong();
  static FDSocketError invalidResponse();

  Kind kind() const { return kind_; }
  // 0 for pathTooLong and invalidResponse.
  std::int32_t errorNumber() const { return errorNumber_; }

  // Leaves the message out, since the factories derive it from the two compared members. Two
  // connect failures with different error numbers are therefore unequal.
  friend bool operator==(const FDSocketError& a, const FDSocketError& b) {
    return a.kind_ == b.kind_ && a.errorNumber_ == b.errorNumber_;
  }

 private:
  FDSocketError(Kind kind, std::int32_t errorNumber, const std::string& message)
      : std::runtime_error(message), kind_(kind), errorNumber_(errorNumber) {}

  Kind kind_;
  std::int32_t errorNumber_;
};

}  // namespace mirn
