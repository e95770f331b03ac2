/*
 * Picks the compose file with the highest version in a template's folder. The listing is narrowed
 * to YAML files, then each name is turned into a three-number key and the keys are compared. A
 * lone file skips the comparison, so its name need not hold a number.
 */
#include "catalog/catalog_versions.h"

#include <system_error>
#include <vector>

#include "catalog/catalog_error.h"
#include "platform/folder_listing.h"
#include "platform/decimal_integer.h"

namespace mirn {

namespace {

bool isComposeFileName(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  return extension == ".yaml" || extension == ".yml";
}

}  // namespace

std::string versionString(std::string_view baseName) {
  if (baseName.starts_with('v')) baseName.remove_prefix(1);
  return std::string(baseName);
}

std::optional<VersionKey> versionKey(std::string_view baseName) {
  const std::string version = versionString(baseName);
  std::vector<std::int64_t> numbers;
  std::size_t start = 0;
  while (start <= version.size()) {
    // The last piece has no dot after it, so it ends at the string's end: "1.10" gives "1" and
    // "10", then start becomes 5 and the loop stops.
    const std::size_t end = std::min(version.find('.', start), version.size());
    if (const auto number = parseDecimalInteger(std::string_view(version).substr(start, end - start))) {
      numbers.push_back(*number);
    }
    start = end + 1;
  }
  if (numbers.empty() || numbers.size() > 3) return std::nullopt;
  // Zero filling makes "v2" and "v2.0.0" equal keys, {2, 0, 0}.
  VersionKey key{0, 0, 0};
  for (std::size_t i = 0; i < numbers.size(); ++i) key[i] = numbers[i];
  return key;
}

LatestComposeFile findLatestComposeFile(const std::filesystem::path& composeFolder, const std::string& appId) {
  const std::optional<std::vector<std::filesystem::path>> entries = visibleEntries(composeFolder);
  if (!entries) throw CatalogError::composeNotFound(appId);
  std::vector<std::filesystem::path> candidates;
  for (const std::filesystem::path& entry : *entries) {
    if (isComposeFileName(entry)) candidates.push_back(entry);
  }
  if (candidates.empty()) throw CatalogError::composeNotFound(appId);

  std::filesystem::path latest = candidates.front();
  if (candidates.size() > 1) {
    std::optional<VersionKey> latestKey;
    for (const std::filesystem::path& candidate : candidates) {
      const std::string baseName = candidate.stem().string();
      const std::optional<VersionKey> key = versionKey(baseName);
      // Each competing name is checked, so one bad name fails the whole search even when a valid
      // version was already found.
      if (!key) throw CatalogError::invalidVersion(baseName);
      // Among equal keys the later one in the listing wins.
      if (!latestKey || *latestKey <= *key) {
        latestKey = key;
        latest = candidate;
      }
    }
  }
  // The text comes from the file name and not from the key: "v2.yaml" gives "2", not "2.0.0".
  return {latest, versionString(latest.stem().string())};
}

}  // namespace mirn
