/*
 * Builds each kind of socket failure through its own factory, so kind, number and text agree. The
 * system-call factories add the system's description of the error number to a fixed prefix.
 */
#include "logic/fd_socket_error.h"

#include <cstring>

namespace mirn {

namespace {

// Takes the number as an argument instead of reading errno, which a later call may have changed.
// The text is copied into a string at once, since strerror may reuse its buffer.
std::string withSystemText(const char* prefix, std::int32_t errorNumber) {
  return std::string(prefix) + std::strerror(errorNumber);
}

}  // namespace

FDSocketError FDSocketError::socketCreationFailed(std::int32_t errorNumber) {
  return {Kind::socketCreationFailed, errorNumber, withSystemText("Socket creation failed: ", errorNumber)};
}

FDSocketError FDSocketError::connectFailed(std::int32_t errorNumber) {
  return {Kind::connectFailed, errorNumber, withSystemText("Connect failed: ", errorNumber)};
}

FDSocketError FDSocketError::bindFailed(std::int32_t errorNumber) {
  return {Kind::bindFailed, errorNumber, withSystemText("Bind failed: ", errorNumber)};
}

FDSocketError FDSocketError::listenFailed(std::int32_t errorNumber) {
  return {Kind::listenFailed, errorNumber, withSystemText("Listen failed: ", errorNumber)};
}

FDSocketError FDSocketError::sendFailed(std::int32_t errorNumber) {
  return {Kind::sendFailed, errorNumber, withSystemText("Send failed: ", errorNumber)};
}

FDSocketError FDSocketError::receiveFailed(std::int32_t errorNumber) {
  return {Kind::receiveFailed, errorNumber, withSystemText("Receive failed: ", errorNumber)};
}

// No system call failed here, so the number is 0.
FDSocketError FDSocketError::pathTooLong() { return {Kind::pathTooLong, 0, "Socket path too long"}; }

FDSocketError FDSocketError::invalidResponse() { return {Kind::invalidResponse, 0, "Invalid response from server"}; }

}  // namespace mirn
