/*
 * Picks the name of the container a command runs in, refusing an instance that is not running even
 * when a container was requested.
 */
#include "cli/exec_target.h"

#include "cli/cli_error.h"

namespace mirn::cli {

std::string execContainer(const AppInstance &instance, const std::optional<std::string> &requested) {
  if (instance.state != InstanceState::running) throw ExecError::instanceNotRunning(instance.name);
  if (requested) return *requested;
  // The map keeps the names sorted.
  if (!instance.containerStates.empty()) return instance.containerStates.begin()->first;
  throw ExecError::noContainers(instance.name);
}

}  // namespace mirn::cli
