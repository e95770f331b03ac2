// The parts of an image reference as the distribution reference grammar
// allows them. Only parts that pass go into a registry URL, so a reference
// cannot leave the repository's /v2/ path or add a query or a fragment.
#pragma once

#include <string_view>

namespace mirn::runtime {

// A registry host: a domain name or an IPv4 address (components of letters,
// digits and inner dashes, joined by dots) or a bracketed IPv6 address, with
// an optional decimal port.
bool isRegistryHost(std::string_view text);
// A repository path: components of lower-case letters and digits, inside
// which ".", "_", "__" or any number of dashes may separate them, joined by
// "/".
bool isRepositoryPath(std::string_view text);
// A tag: a word character, then at most 127 word characters, dots and dashes.
bool isTag(std::string_view text);

}  // namespace mirn::runtime
