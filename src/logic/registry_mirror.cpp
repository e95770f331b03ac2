#include "logic/registry_mirror.h"

#include <exception>

#include "platform/defaults_store.h"
#include "platform/logger.h"

namespace mirn {

namespace {

DefaultsStore suite() { return DefaultsStore(RegistryMirror::kSuiteName); }

// The defaults system reports nothing to its callers; a failed write is only logged.
template <class Change>
void changeSuite(Change change) {
  try {
    change(suite());
  } catch (const std::exception& error) {
    Logger("software.quorvantic.Mirn", "RegistryMirror").error(std::string("Cannot store registry mirrors: ") + error.what());
  }
}

void store(const std::map<std::string, std::string>& mirrors) {
  changeSuite([&](const DefaultsStore& defaults) {
    if (mirrors.empty()) {
      defaults.removeValue(RegistryMirror::kKey);
    } else {
      defaults.setValue(RegistryMirror::kKey, Json(mirrors));
    }
  });
}

}  // namespace

std::map<std::string, std::string> RegistryMirror::all() {
  const auto stored = suite().value(kKey);
  if (!stored || !stored->is_object()) return {};
  std::map<std::string, std::string> mirrors;
  for (const auto& [registry, mirror] : stored->items()) {
    if (!mirror.is_string()) return {};
    mirrors.emplace(registry, mirror.get<std::string>());
  }
  return mirrors;
}

void RegistryMirror::set(const std::string& registry, const std::string& mirror) {
  auto mirrors = all();
  mirrors[registry] = mirror;
  store(mirrors);
}

void RegistryMirror::remove(const std::string& registry) {
  auto mirrors = all();
  mirrors.erase(registry);
  store(mirrors);
}

}  // namespace mirn
