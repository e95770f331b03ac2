#include "catalog/catalog_loader.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "catalog/catalog_bundle.h"
#include "catalog/catalog_versions.h"
#include "platform/file_contents.h"
#include "platform/folder_listing.h"
#include "platform/logger.h"
#include "platform/path_component.h"
#include "platform/yaml/yaml_coding.h"

namespace mirn {

namespace {

constexpr std::string_view kManifestFile = "manifest.yaml";
constexpr std::string_view kComposeFolder = "mirn-compose";
constexpr std::string_view kInitFilesFolder = "init-files";
constexpr std::string_view kValidateFile = "validate.yaml";
constexpr DateStrategy kCatalogDates = DateStrategy::yamlTimestamp;
// Manifests, compose documents and validation settings are a few pages of
// text; init files and icons are files a template ships whole.
constexpr std::size_t kMaxYamlFileBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxShippedFileBytes = 16 * 1024 * 1024;

struct IconFormat {
  std::string_view fileName;
  std::string_view mimeType;
};

constexpr std::array kIconFormats = {
    IconFormat{"icon.svg", "image/svg+xml"},
    IconFormat{"icon.png", "image/png"},
    IconFormat{"icon.heif", "image/heif"},
    IconFormat{"icon.pdf", "application/pdf"},
};

// Reads and decodes a YAML file. A file that cannot be read (a FIFO, a link
// loop, past the bound) fails with the reading's error, which names it and
// the reason; one that does not decode is decodingFailed under the name the
// caller gives.
template <class T>
T readYamlFile(const std::filesystem::path& file, const std::string& nameForErrors) {
  const std::string text = readFileContents(file, kMaxYamlFileBytes);
  try {
    return decodeYaml<T>(text, kCatalogDates);
  } catch (const CatalogError&) {
    throw;
  } catch (const std::exception& error) {
    throw CatalogError::decodingFailed(nameForErrors, error.what());
  }
}

// Whether something may be at `path`: only "not there" says no. A path that
// cannot be looked at (a link loop) counts as there, so that its read fails
// with the cause instead of reading as a missing file.
bool pathExists(const std::filesystem::path& path) {
  std::error_code error;
  // Nothing there answers false and clears the error.
  return std::filesystem::exists(path, error) || error;
}

bool isFolder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// The folder's manifest; manifestNotFound when the file is missing.
AppManifest readManifest(const std::filesystem::path& folder, const std::string& appId,
                         const std::string& nameForErrors) {
  const std::filesystem::path file = folder / kManifestFile;
  if (!pathExists(file)) throw CatalogError::manifestNotFound(appId);
  return readYamlFile<AppManifest>(file, nameForErrors);
}

std::set<std::string> initFileSources(const MirnCompose& compose) {
  std::set<std::string> sources;
  for (const auto& [name, service] : compose.services()) {
    const std::optional<MirnExtensions> extensions = service.xMirn();
    if (!extensions || !extensions->initFiles()) continue;
    for (const InitFile& initFile : *extensions->initFiles()) sources.insert(initFile.source);
  }
  return sources;
}

// The file that an init-file source names: a relative path without ".."
// parts that stays inside the template's init-files folder once links are
// resolved. Nothing for any other source, which would read a file of the
// host's into an instance's data folder.
std::optional<std::filesystem::path> confinedInitFile(const std::filesystem::path& initFiles,
                                                      const std::string& source) {
  const std::filesystem::path relative(source);
  if (source.empty() || source.find('\0') != std::string::npos || relative.has_root_path()) return std::nullopt;
  for (const std::filesystem::path& part : relative) {
    if (part == "..") return std::nullopt;
  }
  std::error_code error;
  const std::filesystem::path root = std::filesystem::weakly_canonical(initFiles, error);
  if (error) return std::nullopt;
  const std::filesystem::path file = std::filesystem::weakly_canonical(initFiles / relative, error);
  if (error) return std::nullopt;
  const std::filesystem::path inside = file.lexically_relative(root);
  if (inside.empty() || inside == "." || *inside.begin() == "..") return std::nullopt;
  return file;
}

}  // namespace

const CatalogLoader& CatalogLoader::bundled() {
  static const CatalogLoader loader = [] {
    const std::optional<std::filesystem::path> root = findCatalogRoot(catalogBundleCandidates());
    if (!root) {
      // The installation is broken: nothing the engine serves works without it.
      std::fprintf(stderr, "unable to find bundle named %s\n", kCatalogBundleName);
      std::fflush(stderr);
      std::abort();
    }
    return CatalogLoader(*root);
  }();
  return loader;
}

bool CatalogLoader::hasRoot() const { return isFolder(root_); }

const std::filesystem::path& CatalogLoader::requireRoot() const {
  if (!hasRoot()) throw CatalogError::catalogNotFound();
  return root_;
}

std::optional<std::filesystem::path> CatalogLoader::templateFolder(const std::string& appId) const {
  // An id from a client must not reach outside the catalog.
  if (!isSinglePathComponent(appId)) return std::nullopt;
  return root_ / appId;
}

std::vector<AppManifest> CatalogLoader::loadAllManifests() const {
  const std::optional<std::vector<std::filesystem::path>> entries = visibleEntries(requireRoot());
  if (!entries) throw CatalogError::noAppsFound();
  std::vector<std::filesystem::path> folders;
  for (const std::filesystem::path& entry : *entries) {
    if (isFolder(entry)) folders.push_back(entry);
  }
  if (folders.empty()) throw CatalogError::noAppsFound();

  std::vector<AppManifest> manifests;
  for (const std::filesystem::path& folder : folders) {
    const std::string appId = folder.filename().string();
    AppManifest manifest = readManifest(folder, appId, appId + "/" + std::string(kManifestFile));
    try {
      manifest.version = findLatestComposeFile(folder / kComposeFolder, appId).version;
    } catch (const CatalogError&) {
      // A template without usable compose files keeps its manifest's version.
    }
    manifests.push_back(std::move(manifest));
  }
  return manifests;
}

AppManifest CatalogLoader::loadManifest(const std::string& appId) const {
  requireRoot();
  const std::optional<std::filesystem::path> folder = templateFolder(appId);
  if (!folder) throw CatalogError::manifestNotFound(appId);
  return readManifest(*folder, appId, std::string(kManifestFile));
}

std::pair<MirnCompose, std::string> CatalogLoader::loadLatestCompose(const std::string& appId) const {
  requireRoot();
  const std::optional<std::filesystem::path> folder = templateFolder(appId);
  if (!folder) throw CatalogError::composeNotFound(appId);
  LatestComposeFile latest = findLatestComposeFile(*folder / kComposeFolder, appId);
  MirnCompose compose = readYamlFile<MirnCompose>(latest.path, latest.path.filename().string());
  return {std::move(compose), std::move(latest.version)};
}

CatalogLoader::AppData CatalogLoader::loadAppData(const std::string& id) const {
  requireRoot();
  const std::optional<std::filesystem::path> folder = templateFolder(id);
  if (!folder) throw CatalogError::manifestNotFound(id);
  AppManifest manifest = readManifest(*folder, id, id + "/" + std::string(kManifestFile));
  LatestComposeFile latest = findLatestComposeFile(*folder / kComposeFolder, id);
  MirnCompose compose = readYamlFile<MirnCompose>(latest.path, id + "/" + latest.path.filename().string());
  std::map<std::string, std::string> initFileContents;
  for (const std::string& source : initFileSources(compose)) {
    const std::optional<std::filesystem::path> file = confinedInitFile(*folder / kInitFilesFolder, source);
    if (!file) {
      // Left out like a source the template lacks: creating an instance
      // logs and skips it.
      Logger("software.quorvantic.Mirn", "CatalogLoader")
          .error("Init file outside the template's init-files folder: " + source);
      continue;
    }
    // Read errors pass unwrapped: they are the file system's own.
    initFileContents.emplace(source, readFileContents(*file, kMaxShippedFileBytes));
  }
  return {std::move(manifest), std::move(compose), std::move(latest.version), std::move(initFileContents)};
}

std::optional<std::map<std::string, std::string>> CatalogLoader::loadValidateConfig(const std::string& appId) const {
  if (!hasRoot()) return std::nullopt;
  const std::optional<std::filesystem::path> folder = templateFolder(appId);
  if (!folder || !pathExists(*folder / kValidateFile)) return std::nullopt;
  return loadValidateConfigFrom(*folder / kValidateFile);
}

std::map<std::string, std::string> CatalogLoader::loadValidateConfigFrom(const std::filesystem::path& file) {
  return readYamlFile<ValidateConfig>(file, file.filename().string()).env;
}

std::optional<CatalogLoader::IconData> CatalogLoader::loadIconData(const std::string& appId) const {
  if (!hasRoot()) return std::nullopt;
  const std::optional<std::filesystem::path> folder = templateFolder(appId);
  if (!folder) return std::nullopt;
  for (const IconFormat& format : kIconFormats) {
    try {
      return IconData{readFileContents(*folder / format.fileName, kMaxShippedFileBytes), std::string(format.mimeType)};
    } catch (const std::filesystem::filesystem_error&) {
      // An unreadable icon is passed over for the next format.
    }
  }
  return std::nullopt;
}

CatalogLoader::ValidateConfig Coding<CatalogLoader::ValidateConfig>::decode(const Decoder& d) {
  return {d.decode<std::map<std::string, std::string>>("env")};
}

void Coding<CatalogLoader::ValidateConfig>::encode(Encoder& e, const CatalogLoader::ValidateConfig& config) {
  e.encode("env", config.env);
}

}  // namespace mirn
