// Printers of catalog templates: pure functions from manifests to the text a
// command prints (followed by a line break).
#pragma once

#include <string>
#include <vector>

#include "models/app_manifest.h"

namespace mirn::cli {

// ID, NAME, CATEGORY, TAGLINE.
std::string formatTemplateTable(const std::vector<AppManifest>& manifests);
std::string formatTemplateListJSON(const std::vector<AppManifest>& manifests);
// Quiet wins over JSON, JSON over the table.
std::string formatTemplateList(const std::vector<AppManifest>& manifests, bool json, bool quiet);

std::string formatTemplateDetail(const AppManifest& manifest);
std::string formatTemplateDetailJSON(const AppManifest& manifest);

}  // namespace mirn::cli
