// The host's time zone as the system names it.
#pragma once

#include <string>

namespace mirn {

// The identifier of the process's current time zone ("Europe/Berlin"), read
// afresh at each call from TZ, then /etc/localtime; "Etc/Unknown" when the
// host names none that is known.
std::string hostTimeZoneIdentifier();

}  // namespace mirn
