// Dates as people read them, in the user's locale and time zone.
#pragma once

#include <string>

#include "platform/coding.h"

namespace mirn {

// Medium date and short time ("Mar 1, 2025, 9:30 AM" in English), from the
// default locale and time zone (LANG/LC_*, TZ).
std::string formatMediumDateShortTime(Date date);

}  // namespace mirn
