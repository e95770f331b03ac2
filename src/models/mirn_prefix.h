// The data root: the folder under which the engine keeps its instances, image
// store, order, migrations, health-check log and the links to its sockets, and
// in which the command-line tool looks for the engine's socket link.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace mirn {

struct FolderEnvironment;

// The data root a process with `environment` resolves when no override is
// set: $MIRN_PREFIX (an empty value counts; a relative one is taken from
// `currentFolder`, the process's working folder, and left relative when that
// is unknown), else "software.quorvantic.Mirn" in its application support
// folder.
std::filesystem::path defaultDataRoot(const FolderEnvironment& environment,
                                      const std::optional<std::filesystem::path>& currentFolder);

// Works out the data root afresh at every read: the override when one was set,
// else $MIRN_PREFIX (an empty value counts), else "software.quorvantic.Mirn" in
// the application support folder. The first read fixes the override: setting it
// afterwards is a programming error that stops the process. Reading never fails.
//
// MirnPrefix is the process-wide instance; this class exists so that tests can
// start from a fresh state.
class DataRootResolver {
 public:
  std::filesystem::path root();
  // Stored exactly as given. Allowed only before the first read.
  void setOverride(std::filesystem::path path);
  // "engine.sock" in the root.
  std::string socketPath();
  // The root's path without a trailing separator ("/" stays "/").
  std::string dataPath();

 private:
  std::filesystem::path resolve();

  // Not recursive: no operation calls another while holding it.
  std::mutex mutex_;
  std::optional<std::filesystem::path> override_;
  bool hasBeenAccessed_ = false;
};

// The data root of this process, safe to use from any thread.
class MirnPrefix {
 public:
  MirnPrefix() = delete;

  static std::filesystem::path root();
  static void setOverride(std::filesystem::path path);
  static std::string socketPath();
  static std::string dataPath();
  // The process-wide resolver behind these functions, for components that are
  // given a resolver so that tests can give them their own.
  static DataRootResolver& resolver();
};

}  // namespace mirn
