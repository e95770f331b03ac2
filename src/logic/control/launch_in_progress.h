// Whether a launch of the engine is in progress that a shutdown of a data
// root waits for: the engine it starts takes the root only once the launch
// has started and pinged it, and a shutdown that looked before would miss it.
#pragma once

#include <filesystem>

namespace mirn::control {

// A process of this launcher's program file launching the engine of the
// absolute data root `dataRoot` (or of a root its command line does not
// name: its own default one may be this), or a launcher of any program file
// holding its turn on the default control socket.
bool launchInProgress(const std::filesystem::path& dataRoot);

}  // namespace mirn::control
