// Reading the JSON of OCI and Docker manifests, indexes and configs. Each
// fails with invalidArgument beyond the bounds of image JSON (image_json.h)
// before it is parsed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/image.h"

namespace mirn::runtime {

// The manifest descriptors of an index or manifest list; an entry whose digest
// is no SHA-256 digest fails with invalidArgument.
std::vector<Descriptor> parseIndex(std::string_view json);
// The config and layers of a manifest; layers of a media type that is no tar
// layer fail with unsupported.
ImageManifest parseManifest(std::string_view json);
// The platform an image config declares.
Platform parseConfigPlatform(std::string_view json);
// The media type a manifest or index states in its own body, when it states
// one as text.
std::optional<std::string> statedMediaType(std::string_view json);

}  // namespace mirn::runtime
