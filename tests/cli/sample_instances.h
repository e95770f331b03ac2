// Small instances for the tool's tests.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "models/app_instance.h"

namespace mirn::cli::testing {

inline AppInstance sampleInstance(std::string id, std::string name, InstanceState state = InstanceState::running,
                                  std::map<std::string, ContainerState> containers = {},
                                  std::optional<std::string> webURL = std::nullopt) {
  AppInstance instance{};
  instance.id = std::move(id);
  instance.templateId = "hello";
  instance.templateVersion = "1.0";
  instance.name = std::move(name);
  instance.state = state;
  instance.dataPath = "/data/" + instance.id;
  instance.containerStates = std::move(containers);
  instance.webURL = std::move(webURL);
  instance.autoStart = false;
  return instance;
}

}  // namespace mirn::cli::testing
