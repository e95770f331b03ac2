// One step that brings a data root written by an older engine to the current
// layout. Steps run once per data root, in a fixed order, before the engine
// builds anything that reads the root.
#pragma once

#include <filesystem>
#include <string_view>

namespace mirn {

class Migration {
 public:
  virtual ~Migration() = default;

  // The step's fixed name, recorded in the state file once it has run.
  virtual std::string_view id() const = 0;

  // Blocks while it works on the file system. Every step leaves a layout it
  // has already migrated unchanged, so running it again is harmless. Throws
  // only for the failures that must stop the engine's start.
  virtual void migrate(const std::filesystem::path& dataPath, const std::filesystem::path& instancesDirectory,
                       const std::filesystem::path& appsDirectory) const = 0;
};

}  // namespace mirn
