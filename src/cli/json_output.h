// JSON output of the tool: pretty-printed, keys in code-point order, text not
// escaped to ASCII.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace mirn::cli {

// `value` as text; `fallback` ("[]" or "{}") when it cannot be written, as
// when a text in it is not valid UTF-8.
std::string jsonText(const nlohmann::json& value, const std::string& fallback);

}  // namespace mirn::cli
