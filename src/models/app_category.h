// The fixed categories of catalog templates.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "platform/raw_enum.h"

namespace mirn {

// The raw value is also the display name.
enum class AppCategory { documents, media, development, networking, utilities, databases, monitoring };

template <>
struct RawEnum<AppCategory> {
  static constexpr std::string_view typeName = "AppCategory";
  static constexpr std::array cases = {
      std::pair{AppCategory::documents, std::string_view{"Documents"}},
      std::pair{AppCategory::media, std::string_view{"Media"}},
      std::pair{AppCategory::development, std::string_view{"Development"}},
      std::pair{AppCategory::networking, std::string_view{"Networking"}},
      std::pair{AppCategory::utilities, std::string_view{"Utilities"}},
      std::pair{AppCategory::databases, std::string_view{"Databases"}},
      std::pair{AppCategory::monitoring, std::string_view{"Monitoring"}},
  };
};

// The system symbol name under which clients show the category.
std::string_view icon(AppCategory category);

}  // namespace mirn
