/*
 * Converts a time point to milliseconds since the epoch, the unit of ICU's UDate, and lets an ICU
 * formatter write it as UTF-8.
 */
#include "platform/date_format.h"

#include <unicode/datefmt.h>
#include <unicode/unistr.h>

#include <chrono>
#include <memory>

namespace mirn {

std::string formatMediumDateShortTime(Date date) {
  const std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort));
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  icu::UnicodeString text;
  // Without a formatter the text stays empty, and so does the result.
  if (format) format->format(static_cast<UDate>(milliseconds), text);
  std::string result;
  text.toUTF8String(result);
  return result;
}

}  // namespace mirn
