// One step that brings a data root written by an older engine to the current
// layout. Steps run once per data root, in a fixed order, before the engine
// builds anything that reads the root.
#pragma once

#include <string_view>

#include "platform/own_folder.h"

namespace mirn {

// What a run of a migration did.
enum class MigrationOutcome {
  // Everything it found is in the current layout.
  complete,
  // Something it found could not be migrated: it is logged with its cause
  // and left as it was, for the next start to try again.
  workLeft,
};

class Migration {
 public:
  virtual ~Migration() = default;

  // The step's fixed name, recorded in the state file once it has run.
  virtual std::string_view id() const = 0;

  // Blocks while it works on the file system. Every step leaves a layout it
  // has already migrated unchanged, so running it again is harmless. Throws
  // only for the failures that must stop the engine's start; what it could
  // not do short of that it answers as workLeft. Everything below the data
  // root is reached from its descriptor, never through a link: a link met
  // where a step walks, moves or reads fails it naming the link (a failure
  // that stops the start), before anything is moved through it.
  virtual MigrationOutcome migrate(const OwnFolder& dataRoot) const = 0;
};

}  // namespace mirn
