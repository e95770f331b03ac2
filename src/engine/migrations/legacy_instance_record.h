// What older engines kept per instance: `instances/<name>.json` with the
// instance and its variable values, and `config.yaml` in the instance folder
// with per-container settings.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "compose/mirn_compose.h"
#include "models/app_instance.h"
#include "platform/coding.h"
#include "platform/yaml/node.h"

namespace mirn {

struct LegacyPersistedInstance {
  AppInstance instance;
  // The variable values; older records call them "substitutions".
  std::map<std::string, std::string> variables;
};

template <>
struct Coding<LegacyPersistedInstance> {
  static LegacyPersistedInstance decode(const Decoder& d);
  static void encode(Encoder& e, const LegacyPersistedInstance& v);
};

// The override document for a record: the instance's metadata, its variable
// values without the built-in ones, and per container of `settings` (the
// parsed `config.yaml`, when it is a mapping) its ports, environment and
// memory limit.
MirnCompose legacyOverrideDocument(const LegacyPersistedInstance& record, const yaml::Node* settings);

}  // namespace mirn
