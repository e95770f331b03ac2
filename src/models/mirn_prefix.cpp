#include "models/mirn_prefix.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "platform/folders.h"

namespace mirn {

namespace {

constexpr const char* kPrefixVariable = "MIRN_PREFIX";
constexpr const char* kDefaultFolderName = "software.quorvantic.Mirn";
constexpr const char* kSocketFileName = "engine.sock";

// The value of MIRN_PREFIX as an absolute path with its dot and dot-dot
// components removed. Standardising is lexical: links are not followed and
// nothing is looked up on disk.
std::filesystem::path standardisedPrefix(const std::string& value,
                                         const std::optional<std::filesystem::path>& currentFolder) {
  std::filesystem::path path(value);
  // The current directory may be gone; the root must still come out, so the
  // path then stays relative to wherever the process is.
  if (path.is_relative() && currentFolder) path = *currentFolder / path;
  path = path.lexically_normal();
  if (path.empty()) return ".";
  return path;
}

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::filesystem::path defaultDataRoot(const FolderEnvironment& environment,
                                      const std::optional<std::filesystem::path>& currentFolder) {
  if (const std::optional<std::string> prefix = environment.variable(kPrefixVariable)) {
    return standardisedPrefix(*prefix, currentFolder);
  }
  return applicationSupportDirectory(environment) / kDefaultFolderName;
}

std::filesystem::path DataRootResolver::resolve() {
  // Every resolution fixes the state, whichever source then decides.
  hasBeenAccessed_ = true;
  if (override_) return *override_;
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  return defaultDataRoot(FolderEnvironment::ofThisProcess(), error ? std::nullopt : std::optional(current));
}

std::filesystem::path DataRootResolver::root() {
  const std::lock_guard lock(mutex_);
  return resolve();
}

void DataRootResolver::setOverride(std::filesystem::path path) {
  const std::lock_guard lock(mutex_);
  if (hasBeenAccessed_) {
    std::fputs("MirnPrefix.setOverride() called after MirnPrefix.root was already accessed\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
  override_ = std::move(path);
}

// Both release the lock (inside root()) before building their text.
std::string DataRootResolver::socketPath() {
  return (std::filesystem::path(dataPath()) / kSocketFileName).string();
}

std::string DataRootResolver::dataPath() { return withoutTrailingSeparators(root().string()); }

DataRootResolver& MirnPrefix::resolver() {
  static DataRootResolver resolver;
  return resolver;
}

std::filesystem::path MirnPrefix::root() { return resolver().root(); }
void MirnPrefix::setOverride(std::filesystem::path path) { resolver().setOverride(std::move(path)); }
std::string MirnPrefix::socketPath() { return resolver().socketPath(); }
std::string MirnPrefix::dataPath() { return resolver().dataPath(); }

}  // namespace mirn
