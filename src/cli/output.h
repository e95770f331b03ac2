// Writing a command's output: results end with a line break; progress texts
// have none and are flushed at once, so they show while the engine works.
#pragma once

#include <string_view>

namespace mirn::cli {

void printLine(std::string_view text);
// "Starting \"web\"..." in table output only. A failed write does not end
// the command: the next output fails it, or the run's end does.
void writeProgress(std::string_view verb, std::string_view instanceName, bool json);

}  // namespace mirn::cli
