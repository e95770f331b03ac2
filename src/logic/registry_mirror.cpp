#include "logic/registry_mirror.h"

#include <exception>

#include "compose/image_reference.h"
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

MirrorRewrite RegistryMirror::rewrite(const std::string& reference) {
  const auto mirrors = all();
  if (mirrors.empty()) return {reference, false};
  const std::string canonical = ImageReference(reference).canonicalReference();
  const auto slash = canonical.find('/');
  if (slash == std::string::npos) return {reference, false};
  const auto mirror = mirrors.find(canonical.substr(0, slash));
  if (mirror == mirrors.end()) return {reference, false};

  std::string_view address = mirror->second;
  const bool insecure = address.starts_with("http://");
  if (insecure) {
    address.remove_prefix(std::string_view("http://").size());
  } else if (address.starts_with("https://")) {
    address.remove_prefix(std::string_view("https://").size());
  }
  if (address.ends_with('/')) address.remove_suffix(1);
  return {std::string(address) + canonical.substr(slash), insecure};
}

}  // namespace mirn
