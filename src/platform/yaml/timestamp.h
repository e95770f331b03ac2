// YAML timestamps as the instance files write them.
#pragma once

#include <string>

#include "platform/coding.h"

namespace mirn::yaml {

// "YYYY-MM-DDThh:mm:ssZ" in UTC, with ".fff" (trailing zeros removed) before
// the Z when the time, rounded to the nearest millisecond, has a millisecond
// part. The rounding may carry into the seconds and on up to the date.
std::string formatTimestamp(Date date);

}  // namespace mirn::yaml
