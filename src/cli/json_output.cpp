/*
 * Serialises JSON with two-space indentation, turning a library exception into the caller's
 * fallback.
 */
#include "cli/json_output.h"

namespace mirn::cli {

std::string jsonText(const nlohmann::json& value, const std::string& fallback) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

}  // namespace mirn::cli
