// Printers of instances and their containers: pure functions from model
// values to the text a command prints (followed by a line break).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "models/app_instance.h"
#include "models/app_manifest.h"

namespace mirn::cli {

// "2/3": running containers over all containers.
std::string containerCountText(const AppInstance& instance);

// `app list`: ID (8 characters), NAME, STATUS, CONTAINERS, WEB URL.
std::vector<std::string> instanceListRow(const AppInstance& instance);
std::string formatInstanceTable(const std::vector<AppInstance>& instances);
std::string formatInstanceListJSON(const std::vector<AppInstance>& instances);
// Quiet wins over JSON, JSON over the table.
std::string formatInstanceList(const std::vector<AppInstance>& instances, bool json, bool quiet);

// The JSON object of one instance; only `webURL` is written as null.
nlohmann::json instanceDictionary(const AppInstance& instance);
// instanceDictionary as text, "{}" when it cannot be written.
std::string formatInstanceJSON(const AppInstance& instance);

// `app info show`, with the template's manifest when it is known.
std::string formatInstanceDetail(const AppInstance& instance, const std::optional<AppManifest>& manifest);
std::string instanceDetailDictionary(const AppInstance& instance, const std::optional<AppManifest>& manifest);

// `app ps`: one row per container of every instance that is not stopped
// (of every instance with `all`).
struct ContainerRow {
  std::string instanceName;
  std::string instanceId;
  std::string containerName;
  ContainerState state;
};
std::string formatContainerTable(const std::vector<ContainerRow>& rows);
std::string formatContainerListJSON(const std::vector<ContainerRow>& rows);
std::string formatContainerList(const std::vector<AppInstance>& instances, bool json, bool quiet, bool all);

// The warning block for ports whose forwarders failed; empty without any.
// Each line ends with a line break.
std::string formatPortBindWarnings(const std::vector<PortConflict>& conflicts);

}  // namespace mirn::cli
