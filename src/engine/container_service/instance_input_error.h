// Requests to the instance manager that it refuses before changing anything.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace mirn {

class InstanceInputError : public std::runtime_error {
 public:
  enum class Kind { unknownContainer, invalidMemoryLimit, invalidSecretLength, invalidInstanceId };

  // "Unknown container '<name>' for instance <id>"
  static InstanceInputError unknownContainer(const std::string& containerName, const std::string& instanceId);
  // "Invalid memory limit for container '<name>': <n> MB"
  static InstanceInputError invalidMemoryLimit(const std::string& containerName, std::int64_t memoryMB);
  static InstanceInputError invalidSecretLength(const std::string& variable, std::int64_t length);
  static InstanceInputError invalidInstanceId(const std::string& instanceId);

  Kind kind() const { return kind_; }

 private:
  InstanceInputError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  Kind kind_;
};

}  // namespace mirn
