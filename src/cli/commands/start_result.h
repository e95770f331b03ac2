// What `app start` and `app restart` print for the started instance.
#pragma once

#include "models/app_instance.h"

namespace mirn::cli {

// JSON: the instance object alone. Table: " done" ending the progress line,
// the web address when there is one, then the port warnings.
void printStartResult(const AppInstance& instance, bool json);

}  // namespace mirn::cli
