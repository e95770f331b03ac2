// Small instances for the tool's tests.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "models/app_instance.h"

namespace mirn::cli::testing {

// The identifiers of the sample instances named "web" and "stack".
inline const std::string kWebId = "a1b2c3d4-1111-4111-8111-111111111111";
// Differs from kWebId in its first character, so even a short ID prefix picks out one of the two.
inline const std::string kStackId = "b2c3d4e5-2222-4222-8222-222222222222";

// Builds a running instance without containers or web address unless told otherwise; the remaining
// fields are fixed, so tests can rely on them.
inline AppInstance sampleInstance(std::string id, std::string name, InstanceState state = InstanceState::running,
                                  std::map<std::string, ContainerState> containers = {},
                                  std::optional<std::string> webURL = std::nullopt) {
  AppInstance instance{};
  instance.id = std::move(id);
  instance.templateId = "hello";
  instance.templateVersion = "1.0";
  instance.name = std::move(name);
  instance.state = state;
  // Reads the stored ID, because the parameter was moved from above: "a1b2" gives "/data/a1b2".
  // The path is only text; no folder is created.
  instance.dataPath = "/data/" + instance.id;
  instance.containerStates = std::move(containers);
  instance.webURL = std::move(webURL);
  instance.autoStart = false;
  return instance;
}

}  // namespace mirn::cli::testing
