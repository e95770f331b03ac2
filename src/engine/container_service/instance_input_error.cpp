/*
 * Builds the errors for refused requests, each pairing a Kind that code can branch on with a
 * message for people to read. The constructor is private, so these factories are the way to make
 * one and keep kind and wording in step. Except in refuseNulInCommand, the limits are only worded
 * here: the checks themselves belong to whoever calls the factory.
 */
#include "engine/container_service/instance_input_error.h"

namespace mirn {
namespace {

// `text` with its control characters written as \xNN, so that a message
// naming it stays one line and is not cut at a NUL.
std::string visible(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    // Unsigned before the comparison: where char is signed, the bytes of a UTF-8 letter would be
    // negative, fall below 0x20 and be escaped too.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      shown += "\\x";
      // High four bits first, then the low four: a line feed, 0x0A, gives 0 and A, shown as \x0A.
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xF];
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace

InstanceInputError InstanceInputError::unknownContainer(const std::string& containerName,
                                                        const std::string& instanceId) {
  return {Kind::unknownContainer, "Unknown container '" + containerName + "' for instance " + instanceId};
}

InstanceInputError InstanceInputError::invalidMemoryLimit(const std::string& containerName, std::int64_t memoryMB) {
  return {Kind::invalidMemoryLimit,
          "Invalid memory limit for container '" + containerName + "': " + std::to_string(memoryMB) + " MB"};
}

InstanceInputError InstanceInputError::invalidSecretLength(const std::string& variable, std::int64_t length) {
  return {Kind::invalidSecretLength, "Invalid length " + std::to_string(length) + " of generated variable '" +
                                         variable + "': expected 0 to 4096"};
}

InstanceInputError InstanceInputError::invalidInstanceId(const std::string& instanceId) {
  return {Kind::invalidInstanceId, "Invalid instance id '" + instanceId + "': it must name a single folder"};
}

InstanceInputError InstanceInputError::instanceExists(const std::string& instanceId) {
  return {Kind::instanceExists, "Instance " + instanceId + " already exists"};
}

InstanceInputError InstanceInputError::relativeDataPath(const std::string& dataPath) {
  return {Kind::relativeDataPath, "Invalid data path '" + dataPath + "': it must be an absolute path"};
}

InstanceInputError InstanceInputError::invalidEnvironmentName(const std::string& containerName,
                                                              const std::string& name) {
  return {Kind::invalidEnvironmentName, "Invalid environment variable name '" + visible(name) + "' for container '" +
                                            containerName + "': it must not be empty or hold '=', NUL or a line break"};
}

InstanceInputError InstanceInputError::invalidContainerPort(const std::string& containerName, std::int64_t port) {
  return {Kind::invalidContainerPort, "Invalid container port " + std::to_string(port) + " for container '" +
                                          containerName + "': expected 1 to 65535"};
}

InstanceInputError InstanceInputError::invalidCommandArgument(std::size_t index) {
  // Callers pass an index from 0, the message counts from 1: index 0 is reported as argument 1.
  return {Kind::invalidCommandArgument,
          "Invalid command: argument " + std::to_string(index + 1) + " holds a NUL byte"};
}

void refuseNulInCommand(const std::vector<std::string>& command) {
  for (std::size_t index = 0; index < command.size(); ++index) {
    // A std::string keeps its length apart from its content, so find() sees a NUL in the middle of
    // a word. An empty word passes.
    if (command[index].find('\0') != std::string::npos) throw InstanceInputError::invalidCommandArgument(index);
  }
}

}  // namespace mirn
