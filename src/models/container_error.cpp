/*
 * Creates the engine's errors, one factory for each kind. A factory composes the message from its
 * arguments, then passes the kind, the payload and the message to the private constructor. Callers
 * can thus show the text or branch on the kind and read the payload without parsing the message.
 */
#include "models/container_error.h"

#include <utility>

namespace mirn {

// The message goes to the base class, which keeps its own copy, so what() stays valid after the
// factory's local string is gone.
ContainerError::ContainerError(Kind kind, std::string subject, std::string underlying, const std::string& description)
    : std::runtime_error(description), kind_(kind), subject_(std::move(subject)), underlying_(std::move(underlying)) {}

ContainerError ContainerError::imageNotFound(std::string reference) {
  // The message has to be composed before the argument is moved into the error, here and in the
  // factories below; afterwards the argument's content is unspecified.
  const std::string description = "Image not found: " + reference;
  return {Kind::imageNotFound, std::move(reference), "", description};
}

// Keeps both parts separately as well as in the text: "nginx:1" and "timeout" give "Failed to pull
// image nginx:1: timeout", with "nginx:1" as subject and "timeout" as underlying.
ContainerError ContainerError::pullFailed(std::string reference, std::string underlying) {
  const std::string description = "Failed to pull image " + reference + ": " + underlying;
  return {Kind::pullFailed, std::move(reference), std::move(underlying), description};
}

ContainerError ContainerError::createFailed(std::string containerName, std::string underlying) {
  const std::string description = "Failed to create container " + containerName + ": " + underlying;
  return {Kind::createFailed, std::move(containerName), std::move(underlying), description};
}

ContainerError ContainerError::startFailed(std::string containerName, std::string underlying) {
  const std::string description = "Failed to start container " + containerName + ": " + underlying;
  return {Kind::startFailed, std::move(containerName), std::move(underlying), description};
}

ContainerError ContainerError::stopFailed(std::string containerName, std::string underlying) {
  const std::string description = "Failed to stop container " + containerName + ": " + underlying;
  return {Kind::stopFailed, std::move(containerName), std::move(underlying), description};
}

ContainerError ContainerError::removeFailed(std::string containerName, std::string underlying) {
  const std::string description = "Failed to remove container " + containerName + ": " + underlying;
  return {Kind::removeFailed, std::move(containerName), std::move(underlying), description};
}

// The subject is an instance id here, not a container name, so check the kind before using it to
// look something up.
ContainerError ContainerError::instanceNotFound(std::string instanceId) {
  const std::string description = "Instance not found: " + instanceId;
  return {Kind::instanceNotFound, std::move(instanceId), "", description};
}

ContainerError ContainerError::templateNotFound(std::string templateId) {
  const std::string description = "Template not found: " + templateId;
  return {Kind::templateNotFound, std::move(templateId), "", description};
}

ContainerError ContainerError::containerNotFound(std::string containerName) {
  const std::string description = "Container not found: " + containerName;
  return {Kind::containerNotFound, std::move(containerName), "", description};
}

// The detail becomes the subject and underlying() stays empty, so code that looks for the cause
// must read subject() for this kind.
ContainerError ContainerError::networkError(std::string detail) {
  const std::string description = "Network error: " + detail;
  return {Kind::networkError, std::move(detail), "", description};
}

// Though it reports a failed operation, the detail is stored as the subject, as for network
// errors, and not as the underlying text.
ContainerError ContainerError::volumeMountFailed(std::string detail) {
  const std::string description = "Failed to mount volume: " + detail;
  return {Kind::volumeMountFailed, std::move(detail), "", description};
}

ContainerError ContainerError::healthCheckFailed(std::string containerName) {
  const std::string description = "Health check failed for container: " + containerName;
  return {Kind::healthCheckFailed, std::move(containerName), "", description};
}

// The subject names the dependency that was waited for, not the container that was waiting.
ContainerError ContainerError::dependencyNotHealthy(std::string dependencyName) {
  const std::string description = "Dependency '" + dependencyName + "' did not become healthy in time";
  return {Kind::dependencyNotHealthy, std::move(dependencyName), "", description};
}

// Keeps the setting exactly as given: "bob" yields "Invalid user format 'bob': expected numeric
// UID or UID:GID".
ContainerError ContainerError::invalidUserFormat(std::string userSetting) {
  const std::string description = "Invalid user format '" + userSetting + "': expected numeric UID or UID:GID";
  return {Kind::invalidUserFormat, std::move(userSetting), "", description};
}

ContainerError ContainerError::installCancelled(std::string instanceId) {
  const std::string description = "Installation cancelled for instance " + instanceId;
  return {Kind::installCancelled, std::move(instanceId), "", description};
}

// Has no payload, so subject() and underlying() are both empty and only the kind and the fixed
// message carry information.
ContainerError ContainerError::entitlementMissing() {
  return {Kind::entitlementMissing, "", "",
          "Virtualization entitlement is missing. Please ensure the app is properly signed."};
}

ContainerError ContainerError::unsupportedPlatform() {
  return {Kind::unsupportedPlatform, "", "", "Running containers requires Linux with crun or runc installed."};
}

}  // namespace mirn
