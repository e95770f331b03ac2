/*
 * Overlays a map of variables on a list of environment strings, with a fresh linear search of the
 * list for each variable.
 */
#include "engine/container_service/environment_entries.h"

#include <algorithm>

namespace mirn {

void mergeEnvironment(std::vector<std::string>& environment, const std::map<std::string, std::string>& variables) {
  for (const auto& [name, value] : variables) {
    const std::string prefix = name + "=";
    std::string entry = prefix + value;
    const auto existing =
        std::ranges::find_if(environment, [&](const std::string& candidate) { return candidate.starts_with(prefix); });
    // Only the first match is replaced, so a later duplicate keeps its old value.
    if (existing == environment.end()) {
      environment.push_back(std::move(entry));
    } else {
      *existing = std::move(entry);
    }
  }
}

}  // namespace mirn
