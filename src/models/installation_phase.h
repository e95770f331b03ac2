// An install's progress as a user interface shows it.
#pragma once

#include <string>
#include <variant>

#include "models/install_progress.h"

namespace mirn {

struct InstallationPhase {
  struct Preparing {
    friend bool operator==(const Preparing&, const Preparing&) = default;
  };
  struct PullingImage {
    std::string reference;
    friend bool operator==(const PullingImage&, const PullingImage&) = default;
  };
  struct CreatingContainers {
    friend bool operator==(const CreatingContainers&, const CreatingContainers&) = default;
  };
  struct StartingContainers {
    friend bool operator==(const StartingContainers&, const StartingContainers&) = default;
  };
  struct Completed {
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Cancelling {
    friend bool operator==(const Cancelling&, const Cancelling&) = default;
  };

  std::variant<Preparing, PullingImage, CreatingContainers, StartingContainers, Completed, Failed, Cancelling> value;

  // The display phase of an engine phase. The update's message is kept only
  // for pulling (the image reference) and failing (the reason).
  static InstallationPhase from(InstallPhase phase, const std::string& message);

  // "Pulling <reference>...", "Failed: <message>" and the like.
  std::string description() const;

  friend bool operator==(const InstallationPhase&, const InstallationPhase&) = default;
};

struct InstallationProgress {
  InstallationPhase phase;
  double progress = 0;

  friend bool operator==(const InstallationProgress&, const InstallationProgress&) = default;
};

}  // namespace mirn
