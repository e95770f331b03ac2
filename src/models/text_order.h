// The order in which sets of names and ids are written.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace mirn {

// The texts in ascending order of their Unicode scalar values after NFC, so a
// written list does not depend on how the set was built.
std::vector<std::string> inCodePointOrder(const std::set<std::string>& texts);

}  // namespace mirn
