// Choosing a template's latest compose file by the version in its name:
// "v1.10.yaml" is newer than "v1.9.yaml".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirn {

// Major, minor and patch.
using VersionKey = std::array<std::int64_t, 3>;

// The file name without its extension, less one leading "v".
std::string versionString(std::string_view baseName);

// One to three numbers from the version string's "."-separated pieces, a
// missing minor or patch being 0; pieces that are not decimal integers are
// dropped ("v1.2-rc1" keys as 1.0.0). Nothing when no number or more than
// three are left.
std::optional<VersionKey> versionKey(std::string_view baseName);

struct LatestComposeFile {
  std::filesystem::path path;
  std::string version;
};

// The newest of the visible ".yaml" and ".yml" files in `composeFolder`; with
// one file its name is not read as a version. Throws CatalogError:
// composeNotFound(appId) when the folder cannot be listed or has no such
// file, invalidVersion when two or more files compete and one name gives no
// version key.
LatestComposeFile findLatestComposeFile(const std::filesystem::path& composeFolder, const std::string& appId);

}  // namespace mirn
