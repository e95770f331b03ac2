// The per-instance settings an instance's overrides change: host ports,
// environment variables and memory limits, as fixed-width tables and as JSON
// arrays in the engine's order.
#pragma once

#include <string>
#include <vector>

#include "models/resolved_settings.h"

namespace mirn::cli {

std::string formatPortTable(const std::vector<ResolvedPort>& ports, const std::string& instanceName);
std::string formatPortJSON(const std::vector<ResolvedPort>& ports);

// A value of 25 characters or more shows its first 21 and "...".
std::string shownEnvValue(const std::string& value);
std::string formatEnvTable(const std::vector<ResolvedEnvironmentVariable>& variables, const std::string& instanceName);
// `category`, `format` and `group` are left out.
std::string formatEnvJSON(const std::vector<ResolvedEnvironmentVariable>& variables);

std::string formatResourceTable(const std::vector<ResolvedResourceLimits>& limits, const std::string& instanceName);
std::string formatResourceJSON(const std::vector<ResolvedResourceLimits>& limits);

}  // namespace mirn::cli
