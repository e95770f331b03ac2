// The catalog of app templates shipped beside the engine, read on demand
// from its root folder without caching any file:
//
//   <app id>/manifest.yaml                  the template's manifest
//   <app id>/mirn-compose/v<X[.Y[.Z]]>.yaml  one compose document per version (".yml" too)
//   <app id>/init-files/<source>            files the compose document copies into containers
//   <app id>/validate.yaml                  optional: {env: {NAME: text}}
//   <app id>/icon.{svg,png,heif,pdf}        optional: the first readable one is the icon
//
// Hidden entries are skipped, and only folders of the root are templates.
// An app id names exactly one folder: one that is empty, "." or "..", or
// holds "/" or NUL, is not found. Operations block while they read.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog_error.h"
#include "compose/mirn_compose.h"
#include "models/app_manifest.h"

namespace mirn {

class CatalogLoader {
 public:
  using Error = CatalogError;

  struct ValidateConfig {
    std::map<std::string, std::string> env;
  };

  // What installing or starting an instance of a template needs.
  struct AppData {
    AppManifest manifest;  // as written
    MirnCompose compose;
    std::string version;  // of the latest compose file
    // By source, as the compose document writes it.
    std::map<std::string, std::string> initFileContents;
  };

  struct IconData {
    std::string data;
    std::string mimeType;
  };

  explicit CatalogLoader(std::filesystem::path catalogRoot) : root_(std::move(catalogRoot)) {}

  // The loader of the bundle installed with the program, found once per
  // process; the process stops when no bundle is found.
  static const CatalogLoader& bundled();

  const std::filesystem::path& root() const { return root_; }

  // A file that cannot be read (no regular file, a link loop, past its
  // bound) fails every operation but the icon's with the reading's error
  // (NotRegularFileError, FileReadError), which names the file and why; one
  // that does not decode with CatalogError::decodingFailed.
  //
  // One manifest per template folder in listing order, each with the version
  // of its latest compose file when it has one. All or nothing.
  std::vector<AppManifest> loadAllManifests() const;
  AppManifest loadManifest(const std::string& appId) const;
  // The latest compose document and its version.
  std::pair<MirnCompose, std::string> loadLatestCompose(const std::string& appId) const;
  // An init file that cannot be read fails with the file system's error. A
  // source that leaves the template's init-files folder (an absolute path,
  // ".." parts, a link out) is logged and left out of the contents.
  AppData loadAppData(const std::string& id) const;
  // Absent without a catalog or without the template's validate.yaml.
  std::optional<std::map<std::string, std::string>> loadValidateConfig(const std::string& appId) const;
  static std::map<std::string, std::string> loadValidateConfigFrom(const std::filesystem::path& file);
  // Absent when no icon can be read.
  std::optional<IconData> loadIconData(const std::string& appId) const;

 private:
  // The root; throws catalogNotFound when it is not a folder.
  const std::filesystem::path& requireRoot() const;
  bool hasRoot() const;
  // The template's folder, or nothing for an id that names no single folder.
  std::optional<std::filesystem::path> templateFolder(const std::string& appId) const;

  std::filesystem::path root_;
};

template <>
struct Coding<CatalogLoader::ValidateConfig> {
  static CatalogLoader::ValidateConfig decode(const Decoder& d);
  static void encode(Encoder& e, const CatalogLoader::ValidateConfig& config);
};

}  // namespace mirn
