/*
 * Turns an image's byte count into text for display.
 */
#include "models/image_info.h"

#include <algorithm>

#include "platform/byte_count.h"

namespace mirn {

std::string ImageInfo::formattedSize() const {
  // Clamping comes before the cast, which would turn -1 into 18446744073709551615.
  return formatByteCount(static_cast<std::uint64_t>(std::max<std::int64_t>(sizeBytes, 0)), ByteCountStyle::file);
}

}  // namespace mirn
