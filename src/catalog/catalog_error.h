// The failures of reading the catalog, each with its fixed message.
#pragma once

#include <stdexcept>
#include <string>

namespace mirn {

class CatalogError : public std::runtime_error {
 public:
  enum class Kind { manifestNotFound, composeNotFound, decodingFailed, invalidVersion, catalogNotFound, noAppsFound };

  static CatalogError manifestNotFound(const std::string& appId) {
    return {Kind::manifestNotFound, "Manifest not found for app '" + appId + "'."};
  }
  static CatalogError composeNotFound(const std::string& appId) {
    return {Kind::composeNotFound, "No mirn-compose files found for app '" + appId + "'."};
  }
  // `fileName` as the failing operation names the file.
  static CatalogError decodingFailed(const std::string& fileName, const std::string& underlyingDescription) {
    return {Kind::decodingFailed, "Failed to decode '" + fileName + "': " + underlyingDescription};
  }
  // `baseName` as in the folder, with its leading "v".
  static CatalogError invalidVersion(const std::string& baseName) {
    return {Kind::invalidVersion, "Invalid version filename '" + baseName +
                                      "'. Expected format: vX.Y.Z.yaml, vX.Y.yaml, or vX.yaml"};
  }
  static CatalogError catalogNotFound() { return {Kind::catalogNotFound, "Catalog directory not found in bundle."}; }
  static CatalogError noAppsFound() { return {Kind::noAppsFound, "No apps found in catalog."}; }

  Kind kind() const { return kind_; }

 private:
  CatalogError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  Kind kind_;
};

}  // namespace mirn
