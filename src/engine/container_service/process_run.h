// The run of a short-lived process in a container, shared by the check
// commands and the commands that clients run.
#pragma once

#include <functional>
#include <optional>

#include "runtime/container.h"

namespace mirn {

// Starts `process` and waits for its exit, up to `seconds` when given. When
// the start or the wait fails, the process is removed, so nothing is left
// running in the container (a failure of that removal is beside the point),
// and the first failure goes on. On success the caller removes the process.
// `started`, when given, runs once the process has started, before the wait.
runtime::ExitStatus startAndWait(runtime::ProcessHandle& process, std::optional<double> seconds,
                                 const std::function<void()>& started = {});

}  // namespace mirn
