// The engine's errors, each with its fixed message. Payload texts are put in
// as they are, so an empty one leaves the fixed part with its trailing ": ".
#pragma once

#include <stdexcept>
#include <string>

namespace mirn {

class ContainerError : public std::runtime_error {
 public:
  enum class Kind {
    imageNotFound,
    pullFailed,
    createFailed,
    startFailed,
    stopFailed,
    removeFailed,
    instanceNotFound,
    templateNotFound,
    containerNotFound,
    networkError,
    volumeMountFailed,
    healthCheckFailed,
    dependencyNotHealthy,
    invalidUserFormat,
    installCancelled,
    entitlementMissing,
    unsupportedPlatform,
  };

  static ContainerError imageNotFound(std::string reference);
  static ContainerError pullFailed(std::string reference, std::string underlying);
  static ContainerError createFailed(std::string containerName, std::string underlying);
  static ContainerError startFailed(std::string containerName, std::string underlying);
  static ContainerError stopFailed(std::string containerName, std::string underlying);
  static ContainerError removeFailed(std::string containerName, std::string underlying);
  static ContainerError instanceNotFound(std::string instanceId);
  static ContainerError templateNotFound(std::string templateId);
  static ContainerError containerNotFound(std::string containerName);
  static ContainerError networkError(std::string detail);
  static ContainerError volumeMountFailed(std::string detail);
  static ContainerError healthCheckFailed(std::string containerName);
  static ContainerError dependencyNotHealthy(std::string dependencyName);
  static ContainerError invalidUserFormat(std::string userSetting);
  static ContainerError installCancelled(std::string instanceId);
  // Kept for callers that match on it; nothing on Linux raises it.
  static ContainerError entitlementMissing();
  static ContainerError unsupportedPlatform();

  Kind kind() const { return kind_; }
  // The first payload (reference, name, id, detail or setting); empty for
  // the cases without one.
  const std::string& subject() const { return subject_; }
  // The lower layer's description, for the five failed-operation cases.
  const std::string& underlying() const { return underlying_; }
  // The message, the same text as what().
  std::string errorDescription() const { return what(); }

 private:
  ContainerError(Kind kind, std::string subject, std::string underlying, const std::string& description);

  Kind kind_;
  std::string subject_;
  std::string underlying_;
};

}  // namespace mirn
