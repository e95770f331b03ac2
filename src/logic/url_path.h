// Appending a path to a URL that has none of its own.
#pragma once

#include <string>
#include <string_view>

namespace mirn {

// `base` followed by `path` as one path component: a "/" goes between them
// unless one of them has it, and every character that may not stand in a
// URL path as it is ("?", "#", "%", spaces, non-ASCII bytes, ...) is
// percent-encoded, so the path never starts a query or a fragment.
std::string appendingPathComponent(std::string_view base, std::string_view path);

}  // namespace mirn
