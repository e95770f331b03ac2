// A pulled container image.
#pragma once

#include <cstdint>
#include <string>

#include "platform/coding.h"

namespace mirn {

struct ImageInfo {
  std::string reference;
  std::string digest;
  std::int64_t sizeBytes = 0;
  Date pulledAt;

  // The size in decimal units ("1.23 GB"); a negative size reads as 0 bytes.
  std::string formattedSize() const;

  friend bool operator==(const ImageInfo&, const ImageInfo&) = default;
};

}  // namespace mirn
