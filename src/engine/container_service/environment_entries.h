// Environment lists as processes get them: "NAME=value" entries.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace mirn {

// Sets each variable of `variables`, in map order: the first entry of
// `environment` for that name ("NAME=", so FOO never touches FOOBAR) is
// replaced in place, or a new entry is appended. Other entries and their
// order stay.
void mergeEnvironment(std::vector<std::string>& environment, const std::map<std::string, std::string>& variables);

}  // namespace mirn
