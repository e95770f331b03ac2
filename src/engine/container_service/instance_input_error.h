// Requests to the instance manager that it refuses before changing anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirn {

class InstanceInputError : public std::runtime_error {
 public:
  enum class Kind {
    unknownContainer,
    invalidMemoryLimit,
    invalidSecretLength,
    invalidInstanceId,
    instanceExists,
    relativeDataPath,
    invalidEnvironmentName,
    invalidContainerPort,
    invalidCommandArgument,
  };

  // "Unknown container '<name>' for instance <id>"
  static InstanceInputError unknownContainer(const std::string& containerName, const std::string& instanceId);
  // "Invalid memory limit for container '<name>': <n> MB"
  static InstanceInputError invalidMemoryLimit(const std::string& containerName, std::int64_t memoryMB);
  static InstanceInputError invalidSecretLength(const std::string& variable, std::int64_t length);
  static InstanceInputError invalidInstanceId(const std::string& instanceId);
  // "Instance <id> already exists"
  static InstanceInputError instanceExists(const std::string& instanceId);
  static InstanceInputError relativeDataPath(const std::string& dataPath);
  // An empty name, or one holding "=", NUL or a line break.
  static InstanceInputError invalidEnvironmentName(const std::string& containerName, const std::string& name);
  // A container port outside 1 to 65535.
  static InstanceInputError invalidContainerPort(const std::string& containerName, std::int64_t port);
  // A word of a command that holds a NUL byte, which would cut it short.
  static InstanceInputError invalidCommandArgument(std::size_t index);

  Kind kind() const { return kind_; }

 private:
  InstanceInputError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  Kind kind_;
};

// A program's arguments end at a NUL byte, so a word holding one would run
// cut short: throws invalidCommandArgument for the first such word.
void refuseNulInCommand(const std::vector<std::string>& command);

}  // namespace mirn
