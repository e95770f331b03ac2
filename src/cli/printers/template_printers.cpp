/*
 * Renders app manifests as strings, either as a list or as one template in detail. The list entry
 * point chooses between bare ids, a JSON array and a table, while the two detail functions each
 * take a single manifest. The detail text drops a section that has nothing to show, whereas the
 * detail JSON keeps its keys even when their values are empty, apart from the web port.
 */
#include "cli/printers/template_printers.h"

#include <nlohmann/json.hpp>

#include "cli/json_output.h"
#include "cli/text_table.h"

namespace mirn::cli {

std::string formatTemplateTable(const std::vector<AppManifest>& manifests) {
  if (manifests.empty()) return "No templates found.";
  std::vector<std::vector<std::string>> rows;
  for (const auto& manifest : manifests) {
    rows.push_back({manifest.id, manifest.name, std::string(rawValue(manifest.category)), manifest.tagline});
  }
  return formatTable({"ID", "NAME", "CATEGORY", "TAGLINE"}, rows);
}

std::string formatTemplateListJSON(const std::vector<AppManifest>& manifests) {
  auto array = nlohmann::json::array();
  for (const auto& manifest : manifests) {
    array.push_back({{"category", rawValue(manifest.category)},
                     {"id", manifest.id},
                     {"name", manifest.name},
                     {"tagline", manifest.tagline},
                     {"version", manifest.version}});
  }
  return jsonText(array, "[]");
}

std::string formatTemplateList(const std::vector<AppManifest>& manifests, bool json, bool quiet) {
  if (quiet) {
    std::string text;
    // The break goes before each id except the first, so "a" and "b" give two lines with no
    // trailing break. An empty list gives an empty string here, not the table's sentence.
    for (std::size_t i = 0; i < manifests.size(); ++i) text += (i > 0 ? "\n" : "") + manifests[i].id;
    return text;
  }
  return json ? formatTemplateListJSON(manifests) : formatTemplateTable(manifests);
}

std::string formatTemplateDetail(const AppManifest& manifest) {
  std::string text = manifest.name;
  if (!manifest.tagline.empty()) text += "\n" + manifest.tagline;
  // Together with the break that starts the ID line, this leaves one blank line below the heading.
  text += "\n";
  // The labels are padded to 11 so that the values line up: "Category:" has 9 characters and gets
  // two blanks.
  text += "\n" + padRight("ID:", 11) + manifest.id;
  text += "\n" + padRight("Category:", 11) + std::string(rawValue(manifest.category));
  text += "\n" + padRight("Version:", 11) + manifest.version;
  if (manifest.webPort) text += "\n" + padRight("Web Port:", 11) + std::to_string(*manifest.webPort);
  if (!manifest.features.empty()) {
    text += "\n\nFeatures:";
    for (const auto& feature : manifest.features) text += "\n  - " + feature;
  }
  if (!manifest.links.empty()) {
    text += "\n\nLinks:";
    for (const auto& link : manifest.links) text += "\n  - " + std::string(rawValue(link.type)) + ": " + link.url;
  }
  if (!manifest.description.empty()) text += "\n\nDescription:\n" + manifest.description;
  return text;
}

std::string formatTemplateDetailJSON(const AppManifest& manifest) {
  // Starting from an explicit array makes a manifest without links give [], where a
  // default-constructed json value would be null.
  auto links = nlohmann::json::array();
  for (const auto& link : manifest.links) links.push_back({{"type", rawValue(link.type)}, {"url", link.url}});
  nlohmann::json object{
      {"category", rawValue(manifest.category)},
      {"description", manifest.description},
      {"features", manifest.features},
      {"icon", manifest.icon},
      {"id", manifest.id},
      {"links", links},
      {"name", manifest.name},
      {"tagline", manifest.tagline},
      {"version", manifest.version},
  };
  // Added only when set, so without a web port the key is absent rather than null.
  if (manifest.webPort) object["webPort"] = *manifest.webPort;
  return jsonText(object, "{}");
}

}  // namespace mirn::cli
