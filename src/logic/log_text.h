// Reading back a container log file's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirn {

// The lines of `bytes`, split at every newline character (U+000A to U+000D,
// U+0085, U+2028, U+2029) with empty pieces dropped, so that blank lines and
// the gap inside CR LF never count as lines. Nothing when `bytes` is not
// valid UTF-8.
std::optional<std::vector<std::string>> splitLogLines(std::string_view bytes);

}  // namespace mirn
