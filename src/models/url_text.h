// URLs are kept as their text. One rule decides which texts are taken as a
// URL when read from a coded form, for every value that holds one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/coding.h"

namespace mirn {

// Not empty, and without spaces or control characters.
bool isAcceptableUrlText(std::string_view text);

// Reads a URL text; any other text is corrupted data.
std::string decodeUrlText(const Decoder& d);
// The same under an optional key: missing or null give nothing.
std::optional<std::string> decodeUrlTextIfPresent(const Decoder& d, std::string_view key);

}  // namespace mirn
