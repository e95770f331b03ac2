/*
 * Maps life-cycle states to the texts and colours shown for them. The switches list each case and
 * have no default, so a compiler can warn when a new state is not handled. The returns after them
 * serve only values outside the enum.
 */
#include "models/instance_state.h"

namespace mirn {

// The views point at string literals and stay valid for the whole run of the program.
std::string_view displayName(InstanceState state) {
  switch (state) {
    case InstanceState::installing: return "Installing...";
    case InstanceState::starting: return "Starting...";
    case InstanceState::running: return "Running";
    case InstanceState::stopping: return "Stopping...";
    case InstanceState::stopped: return "Stopped";
    case InstanceState::error: return "Error";
    case InstanceState::removing: return "Removing...";
  }
  // An unknown value gives an empty view, not an error.
  return {};
}

// True while an operation is under way; error counts as settled, like running and stopped.
bool isTransitioning(InstanceState state) {
  switch (state) {
    case InstanceState::installing:
    case InstanceState::starting:
    case InstanceState::stopping:
    case InstanceState::removing: return true;
    case InstanceState::running:
    case InstanceState::stopped:
    case InstanceState::error: return false;
  }
  return false;
}

StatusColor statusColor(InstanceState state) {
  switch (state) {
    case InstanceState::running: return StatusColor::green;
    case InstanceState::stopped: return StatusColor::gray;
    case InstanceState::error: return StatusColor::red;
    // Orange covers exactly the states for which isTransitioning is true. A new transitional state
    // has to be added in both places.
    case InstanceState::installing:
    case InstanceState::starting:
    case InstanceState::stopping:
    case InstanceState::removing: return StatusColor::orange;
  }
  return StatusColor::gray;
}

// Separate from the instance overload because the texts differ: a starting container reads
// "Starting", a starting instance "Starting...".
std::string_view displayName(ContainerState state) {
  switch (state) {
    case ContainerState::creating: return "Creating";
    case ContainerState::pulling: return "Pulling";
    case ContainerState::starting: return "Starting";
    case ContainerState::waiting: return "Waiting...";
    case ContainerState::running: return "Running";
    case ContainerState::stopping: return "Stopping";
    case ContainerState::stopped: return "Stopped";
    case ContainerState::error: return "Error";
  }
  return {};
}

}  // namespace mirn
