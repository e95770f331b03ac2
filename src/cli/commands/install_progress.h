// How `catalog install` shows the engine's install progress and its result.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "models/app_instance.h"
#include "models/install_progress_update.h"

namespace mirn::cli {

// An install the engine reported as failed, or a stream that ended without
// the new instance.
class InstallError : public std::runtime_error {
 public:
  static InstallError installFailed(const std::string& message) {
    return InstallError("Installation failed: " + message);
  }

 private:
  explicit InstallError(const std::string& message) : std::runtime_error(message) {}
};

// The line table output shows for one update, if any. The fraction done is
// never shown; every update of a phase gets its own line.
std::optional<std::string> progressLine(const InstallProgressUpdate& update);

// After an empty line: running, or created in its state; the web address;
// the port-bind warnings. `name` is the name the install asked for.
std::string formatInstallResult(const AppInstance& instance, const std::string& name);

}  // namespace mirn::cli
