/*
 * Turns instances into the text of the list, detail and container views. Each list view first
 * reduces its input to rows, ids or JSON objects, then hands them to the shared table, line or
 * JSON writers. instanceDictionary is the common base of the instance JSON: the list and single
 * forms use it as it is, while the detail form extends it and replaces one of its keys. Nothing
 * here prints or keeps state between calls.
 */
#include "cli/printers/instance_printers.h"

#include <algorithm>

#include "cli/json_output.h"
#include "cli/text_table.h"
#include "platform/date_format.h"
#include "platform/iso8601.h"
#include "platform/unicode.h"

namespace mirn::cli {

namespace {

// Breaks go between lines only, so the last line has none and an empty list gives an empty text.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\n";
    text += lines[i];
  }
  return text;
}

// 18 leaves one blank after the longest label, "Template Version:", which has 17 characters. A
// longer label needs a larger number here to keep the values lined up.
std::string label(std::string_view text, std::string_view value) { return padRight(text, 18) + std::string(value); }

}  // namespace

std::string containerCountText(const AppInstance& instance) {
  // One running container among three gives "1/3"; an instance without containers gives "0/0".
  const auto running = std::count_if(instance.containerStates.begin(), instance.containerStates.end(),
                                     [](const auto& entry) { return entry.second == ContainerState::running; });
  return std::to_string(running) + "/" + std::to_string(instance.containerStates.size());
}

std::vector<std::string> instanceListRow(const AppInstance& instance) {
  // The shortened id can still be typed back, since matchInstance accepts a prefix that fits one
  // id only. The quiet and JSON forms carry the full id.
  return {prefixGraphemes(instance.id, 8), instance.name, std::string(rawValue(instance.state)),
          containerCountText(instance), instance.webURL.value_or("-")};
}

std::string formatInstanceTable(const std::vector<AppInstance>& instances) {
  if (instances.empty()) return "No instances found.";
  std::vector<std::vector<std::string>> rows;
  for (const auto& instance : instances) rows.push_back(instanceListRow(instance));
  return formatTable({"ID", "NAME", "STATUS", "CONTAINERS", "WEB URL"}, rows);
}

std::string formatInstanceListJSON(const std::vector<AppInstance>& instances) {
  auto array = nlohmann::json::array();
  for (const auto& instance : instances) array.push_back(instanceDictionary(instance));
  return jsonText(array, "[]");
}

std::string formatInstanceList(const std::vector<AppInstance>& instances, bool json, bool quiet) {
  // Without instances this gives an empty text, not the table's "No instances found.", so a script
  // reading ids meets no stray words.
  if (quiet) {
    std::vector<std::string> ids;
    for (const auto& instance : instances) ids.push_back(instance.id);
    return joinLines(ids);
  }
  return json ? formatInstanceListJSON(instances) : formatInstanceTable(instances);
}

nlohmann::json instanceDictionary(const AppInstance& instance) {
  // The JSON library reads a braced list as an object only while every entry is a pair starting
  // with a string. An entry of another shape would turn the whole value into an array.
  return {
      {"autoStart", instance.autoStart},
      {"containers", containerCountText(instance)},
      {"id", instance.id},
      {"name", instance.name},
      {"status", rawValue(instance.state)},
      {"webURL", instance.webURL ? nlohmann::json(*instance.webURL) : nlohmann::json(nullptr)},
  };
}

std::string formatInstanceJSON(const AppInstance& instance) { return jsonText(instanceDictionary(instance), "{}"); }

std::string formatInstanceDetail(const AppInstance& instance, const std::optional<AppManifest>& manifest) {
  std::vector<std::string> lines{instance.name};
  // Tagline and category come from the manifest alone; without one their lines are left out rather
  // than shown empty.
  if (manifest) lines.push_back(manifest->tagline);
  lines.emplace_back();
  lines.push_back(label("ID:", instance.id));
  lines.push_back(label("Status:", displayName(instance.state)));
  lines.push_back(label("Template:", instance.templateId));
  lines.push_back(label("Template Version:", instance.templateVersion));
  if (manifest) lines.push_back(label("Category:", rawValue(manifest->category)));
  lines.push_back(label("Created:", formatMediumDateShortTime(instance.createdAt)));
  lines.push_back(label("Auto-start:", instance.autoStart ? "yes" : "no"));
  if (instance.webURL) lines.push_back(label("Web URL:", *instance.webURL));
  lines.push_back(label("Data Path:", instance.dataPath));
  if (!instance.containerStates.empty()) {
    // Starts at 4, the length of "NAME", so the column is never narrower than its heading. With
    // "db" and "postgres" the width becomes 8; cells are padded to 10, counting the indent of two,
    // and four more blanks put STATE after 14 characters.
    std::size_t width = 4;
    for (const auto& [name, state] : instance.containerStates) width = std::max(width, graphemeCount(name));
    lines.emplace_back();
    lines.emplace_back("Containers:");
    lines.push_back(padRight("  NAME", width + 2) + "    STATE");
    // The map keeps names in byte order, which is code-point order.
    for (const auto& [name, state] : instance.containerStates) {
      lines.push_back(padRight("  " + name, width + 2) + "    " + std::string(displayName(state)));
    }
  }
  return joinLines(lines);
}

// Returns finished text, unlike instanceDictionary, which returns a JSON value that can still be
// extended.
std::string instanceDetailDictionary(const AppInstance& instance, const std::optional<AppManifest>& manifest) {
  auto object = instanceDictionary(instance);
  if (manifest) object["category"] = rawValue(manifest->category);
  auto containers = nlohmann::json::array();
  for (const auto& [name, state] : instance.containerStates) {
    containers.push_back({{"name", name}, {"state", rawValue(state)}});
  }
  // Overwrites the count text, such as "2/3", that instanceDictionary stored under this key.
  // "containers" is therefore a string in the list output and an array of name and state objects
  // here, empty when there are none.
  object["containers"] = containers;
  object["createdAt"] = formatIso8601(instance.createdAt);
  object["dataPath"] = instance.dataPath;
  object["dismissedNoticeIds"] = instance.dismissedNoticeIds;
  object["templateId"] = instance.templateId;
  object["templateVersion"] = instance.templateVersion;
  return jsonText(object, "{}");
}

namespace {

std::vector<ContainerRow> containerRows(const std::vector<AppInstance>& instances, bool all) {
  std::vector<ContainerRow> rows;
  for (const auto& instance : instances) {
    // Only the state `stopped` is left out. An instance in another state adds a row for each
    // container, including containers that are not running themselves.
    if (!all && instance.state == InstanceState::stopped) continue;
    for (const auto& [name, state] : instance.containerStates) rows.push_back({instance.name, instance.id, name, state});
  }
  return rows;
}

}  // namespace

std::string formatContainerTable(const std::vector<ContainerRow>& rows) {
  if (rows.empty()) return "No running containers.";
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : rows) {
    cells.push_back({row.instanceName, row.containerName, std::string(displayName(row.state))});
  }
  return formatTable({"INSTANCE", "CONTAINER", "STATE"}, cells);
}

// The state is the raw value here but the display name in the table, so the wording of the two can
// differ.
std::string formatContainerListJSON(const std::vector<ContainerRow>& rows) {
  auto array = nlohmann::json::array();
  for (const auto& row : rows) {
    array.push_back({{"container", row.containerName},
                     {"instance", row.instanceName},
                     {"instanceId", row.instanceId},
                     {"state", rawValue(row.state)}});
  }
  return jsonText(array, "[]");
}

std::string formatContainerList(const std::vector<AppInstance>& instances, bool json, bool quiet, bool all) {
  // Filtered once, before the format is chosen, so all three forms cover the same containers.
  const auto rows = containerRows(instances, all);
  if (quiet) {
    std::vector<std::string> lines;
    // The id is used because several instances can share a name, a case matchInstance also
    // provides for.
    for (const auto& row : rows) lines.push_back(row.instanceId + "/" + row.containerName);
    return joinLines(lines);
  }
  return json ? formatContainerListJSON(rows) : formatContainerTable(rows);
}

std::string formatPortBindWarnings(const std::vector<PortConflict>& conflicts) {
  if (conflicts.empty()) return {};
  // The leading break leaves an empty line above the warning when the output before it has ended
  // its own line.
  std::string text = "\nWarning: " + std::to_string(conflicts.size()) + " port(s) could not be bound:\n";
  for (const auto& conflict : conflicts) {
    text += "  Port " + std::to_string(conflict.hostPort) + "/" + std::string(rawValue(conflict.protocol_)) + " (" +
            conflict.containerName + "): " + conflict.reason + "\n";
  }
  text += "Tip: Use 'mirn catalog install <template> --random-port' to assign free ports.\n";
  return text;
}

}  // namespace mirn::cli
