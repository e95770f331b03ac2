/*
 * Turns an instance's resolved ports, environment variables and memory limits into strings,
 * leaving the printing to the caller. Each table function answers an empty list with a sentence
 * naming the instance; otherwise it builds a header and one row per entry through the same row
 * helper. The column widths are repeated in the header and in the rows, so both must change
 * together. The JSON functions share one serializer instead.
 */
#include "cli/printers/override_printers.h"

#include <nlohmann/json.hpp>

#include "cli/fixed_width.h"
#include "cli/json_output.h"
#include "platform/json_coding.h"
#include "platform/unicode.h"

namespace mirn::cli {

namespace {

// Cells fitted to their widths and joined by one blank; the last cell as is,
// so a row without an override mark ends in a blank.
std::string fixedRow(const std::vector<std::pair<std::string, std::size_t>>& cells, const std::string& last) {
  std::string line;
  for (const auto& [text, width] : cells) line += fitToWidth(text, width) + " ";
  return line + last;
}

template <class T>
std::string listJSON(const std::vector<T>& entries) {
  auto array = nlohmann::json::array();
  // One entry that fails to encode turns the whole result into an empty array, so a partial list
  // is never returned.
  try {
    for (const auto& entry : entries) array.push_back(nlohmann::json(encodeToJson(entry, DateStrategy::iso8601)));
  } catch (const std::exception&) {
    return "[]";
  }
  return jsonText(array, "[]");
}

const char* overrideMark(bool overridden) { return overridden ? "yes" : ""; }

}  // namespace

std::string formatPortTable(const std::vector<ResolvedPort>& ports, const std::string& instanceName) {
  if (ports.empty()) return "No ports configured for \"" + instanceName + "\".";
  std::string text = fixedRow({{"CONTAINER", 16}, {"CONTAINER PORT", 15}, {"HOST PORT", 10}, {"PROTOCOL", 10}}, "OVERRIDE");
  for (const auto& port : ports) {
    // The host port is optional: an unset one shows as "-", which keeps it apart from a real
    // number.
    const std::string host = port.hostPort ? std::to_string(*port.hostPort) : "-";
    const std::string protocol = port.protocol_ == ExposedPort::TransportProtocol::udp ? "udp" : "tcp";
    text += "\n" + fixedRow({{port.containerName, 16}, {std::to_string(port.containerPort), 15}, {host, 10}, {protocol, 10}},
                            overrideMark(port.isOverridden));
  }
  return text;
}

std::string formatPortJSON(const std::vector<ResolvedPort>& ports) { return listJSON(ports); }

// Counts graphemes rather than bytes, so a multi-byte character is not cut in half. A value of 24
// is returned whole; one of 25 becomes 21 plus three dots, which is 24 again, the width of the
// VALUE column.
std::string shownEnvValue(const std::string& value) {
  if (graphemeCount(value) < 25) return value;
  return prefixGraphemes(value, 21) + "...";
}

std::string formatEnvTable(const std::vector<ResolvedEnvironmentVariable>& variables,
                           const std::string& instanceName) {
  if (variables.empty()) return "No environment variables configured for \"" + instanceName + "\".";
  std::string text = fixedRow({{"CONTAINER", 16}, {"VARIABLE", 32}, {"VALUE", 24}}, "OVERRIDE");
  for (const auto& variable : variables) {
    text += "\n" + fixedRow({{variable.containerName, 16}, {variable.name, 32}, {shownEnvValue(variable.value), 24}},
                            overrideMark(variable.isOverridden));
  }
  return text;
}

std::string formatEnvJSON(const std::vector<ResolvedEnvironmentVariable>& variables) {
  // The fields are cleared on a copy, as the caller's entries must keep theirs.
  auto shown = variables;
  for (auto& variable : shown) {
    variable.category.reset();
    variable.format.reset();
    variable.group.reset();
  }
  return listJSON(shown);
}

std::string formatResourceTable(const std::vector<ResolvedResourceLimits>& limits, const std::string& instanceName) {
  if (limits.empty()) return "No resource limits configured for \"" + instanceName + "\".";
  std::string text = fixedRow({{"CONTAINER", 16}, {"MEMORY LIMIT", 15}, {"DEFAULT LIMIT", 15}}, "OVERRIDE");
  for (const auto& limit : limits) {
    // The unit is joined on before the cell is fitted, so it counts towards the width: "512 MB"
    // takes 6 of the 15 columns.
    text += "\n" + fixedRow({{limit.containerName, 16},
                             {std::to_string(limit.memoryMB) + " MB", 15},
                             {std::to_string(limit.templateDefaultMemoryMB) + " MB", 15}},
                            overrideMark(limit.isOverridden));
  }
  return text;
}

std::string formatResourceJSON(const std::vector<ResolvedResourceLimits>& limits) { return listJSON(limits); }

}  // namespace mirn::cli
