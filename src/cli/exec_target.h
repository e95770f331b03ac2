// Where `app exec` and `app shell` run: the container of a running instance.
#pragma once

#include <optional>
#include <string>

#include "models/app_instance.h"

namespace mirn::cli {

// `requested` as given (the engine judges it); otherwise the first of the
// instance's container names in order. Throws ExecError when the instance is
// not running (checked first) or has no containers to choose from.
std::string execContainer(const AppInstance &instance, const std::optional<std::string> &requested);

}  // namespace mirn::cli
