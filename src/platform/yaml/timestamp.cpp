/*
 * Turns a date into UTC timestamp text by rounding once to whole milliseconds, then splitting that
 * into calendar day and time of day.
 */
#include "platform/yaml/timestamp.h"

#include <cstdio>


namespace mirn::yaml {

std::string formatTimestamp(Date date) {
  using namespace std::chrono;
  // Round on whole milliseconds first, so a carry reaches every field.
  const auto millis = round<milliseconds>(date.time_since_epoch());
  const sys_time<milliseconds> rounded{millis};
  const auto day = floor<days>(rounded);
  const year_month_day ymd{day};
  const hh_mm_ss time{rounded - day};
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string text = buffer;
  const auto fraction = time.subseconds().count();
  if (fraction != 0) {
    std::snprintf(buffer, sizeof buffer, ".%03d", static_cast<int>(fraction));
    // Three padded digits keep the place value: 50 ms gives ".050", then ".05". The fraction is
    // not zero here, so trimming stops at a digit before it reaches the dot.
    std::string digits = buffer;
    while (digits.back() == '0') digits.pop_back();
    text += digits;
  }
  return text + "Z";
}

}  // namespace mirn::yaml
