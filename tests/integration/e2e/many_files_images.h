// Images whose unpack takes a while: BusyBox, then a layer of many empty
// files in folders of a thousand, made the way the demo's images are (umoci,
// then skopeo), each served by a template of its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mirn::testing {

// Pushes `<repository>:1` for each of `repositories` to the registry at
// `registryHost`, all with one layer of `files` files, each its own manifest
// (so each is unpacked on its own).
void pushManyFilesImages(const std::string& registryHost, int files, const std::vector<std::string>& repositories);

// Writes into `catalog` one template per repository, named after it, running
// `demo.mirn.test/<repository>:1` as the e2e catalog's many-files does.
void writeManyFilesTemplates(const std::filesystem::path& catalog, const std::vector<std::string>& repositories);

}  // namespace mirn::testing
