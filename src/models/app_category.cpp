/*
 * Gives each category its symbol name.
 */
#include "models/app_category.h"

namespace mirn {

std::string_view icon(AppCategory category) {
  // Without a default case the compiler can warn when a new category has no symbol; the empty text
  // below serves only values outside the enumerators.
  switch (category) {
    case AppCategory::documents: return "doc.text";
    case AppCategory::media: return "play.rectangle";
    case AppCategory::development: return "chevron.left.forwardslash.chevron.right";
    case AppCategory::networking: return "network";
    case AppCategory::utilities: return "wrench.and.screwdriver";
    case AppCategory::databases: return "cylinder";
    case AppCategory::monitoring: return "chart.xyaxis.line";
  }
  return {};
}

}  // namespace mirn
