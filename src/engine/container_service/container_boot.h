// What a container's boot is given: the prepared container of an instance,
// its image and its final environment, user and output writer.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/container_service/container_service.h"
#include "models/app_instance.h"
#include "models/container_config.h"
#include "runtime/container.h"
#include "runtime/image.h"

namespace mirn {

struct ContainerService::ContainerBootParams {
  // Its `resources` carry the CPUs and the instance's effective memory; the
  // environment comes from `envVars`, not from here.
  ContainerConfig containerConfig;
  std::string instanceId;
  // Only its init-file contents are read.
  LoadedTemplate loadedTemplate;
  // "<instance id>-<container name>": the container's id in the manager and
  // its key in `containerIPs`.
  std::string containerId;
  // Only its data folder is read.
  AppInstance instance;
  runtime::ImageRecord image;
  std::map<std::string, std::string> envVars;
  std::optional<runtime::ProcessUser> containerUser;
  // Receives the main process's standard output and standard error.
  std::shared_ptr<runtime::Writer> logWriter;
};

}  // namespace mirn
