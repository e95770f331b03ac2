#include "platform/time_zone.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace mirn {

std::string hostTimeZoneIdentifier() {
  // detectHostTimeZone reads the host's setting each time, unlike
  // createDefault, which caches the zone of the first call.
  const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
  icu::UnicodeString id;
  zone->getID(id);
  std::string text;
  id.toUTF8String(text);
  return text;
}

}  // namespace mirn
