/*
 * Maps the engine's install phases to the phases a user sees, and those to display text. `from`
 * never yields Preparing; a caller has to set that itself.
 */
#include "models/installation_phase.h"

#include "platform/overloaded.h"

namespace mirn {

InstallationPhase InstallationPhase::from(InstallPhase phase, const std::string& message) {
  switch (phase) {
    case InstallPhase::pullingImage: return {PullingImage{message}};
    // Both engine steps look the same to the user, so moving from one to the other leaves the
    // display unchanged.
    case InstallPhase::creatingInstance:
    case InstallPhase::configuring: return {CreatingContainers{}};
    case InstallPhase::starting: return {StartingContainers{}};
    case InstallPhase::completed: return {Completed{}};
    case InstallPhase::failed: return {Failed{message}};
    case InstallPhase::cancelling: return {Cancelling{}};
  }
  // Reached only by a value outside the enum, which is shown as a failure with the message kept.
  return {Failed{message}};
}

std::string InstallationPhase::description() const {
  // Each alternative needs a lambda, and all must return the same type, hence the std::string
  // around bare literals.
  return std::visit(Overloaded{
                        [](const Preparing&) { return std::string("Preparing..."); },
                        [](const PullingImage& p) { return "Pulling " + p.reference + "..."; },
                        [](const CreatingContainers&) { return std::string("Creating containers..."); },
                        [](const StartingContainers&) { return std::string("Starting containers..."); },
                        [](const Completed&) { return std::string("Completed"); },
                        [](const Failed& f) { return "Failed: " + f.message; },
                        [](const Cancelling&) { return std::string("Cancelling..."); },
                    },
                    value);
}

}  // namespace mirn
