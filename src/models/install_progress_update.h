// What travels with an install: the environment values a user gives for it,
// and the updates of its progress stream.
#pragma once

#include <optional>
#include <string>

#include "models/app_instance.h"
#include "models/install_progress.h"

namespace mirn {

// One environment value for one container, applied once the instance exists.
// It only changes a variable the container already has.
struct InstallEnvironmentOverride {
  std::string containerName;
  std::string key;
  std::string value;

  friend bool operator==(const InstallEnvironmentOverride&, const InstallEnvironmentOverride&) = default;
};

struct InstallProgressUpdate {
  std::string instanceId;
  InstallPhase phase;
  // Fraction done, from 0 to 1.
  double progress;
  // While pulling: the reference of the image being pulled.
  std::string message;
  std::optional<AppInstance> instance;

  friend bool operator==(const InstallProgressUpdate&, const InstallProgressUpdate&) = default;
};

}  // namespace mirn
