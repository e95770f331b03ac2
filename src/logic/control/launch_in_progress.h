// Whether a launch of the engine is in progress that a shutdown of a data
// root waits for: the engine it starts takes the root only once the launch
// has started and pinged it, and a shutdown that looked before would miss it.
#pragma once

#include <filesystem>

namespace mirn::control {

// A launch of the engine of the absolute data root `dataRoot`, by a process
// of this launcher's program file (found before it has its turn), or by a
// launcher of any program file holding its turn on the default control
// socket. A launcher launches the root its command line names, else its own
// default one, worked out from its environment and working folder as it
// works it out itself; a launch of any other root does not count.
bool launchInProgress(const std::filesystem::path& dataRoot);

}  // namespace mirn::control
