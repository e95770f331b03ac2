#include "engine/container_service/instance_input_error.h"

namespace mirn {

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

}  // namespace mirn
