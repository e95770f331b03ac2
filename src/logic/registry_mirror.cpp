/*
 * Keeps the mirror map as one JSON object under one key of the defaults suite and points image
 * references at the mirrors in it. A change reads the whole map through all(), edits that copy and
 * hands it to store(), which writes it back whole. rewrite() reads the same map and writes
 * nothing.
 */
#include "logic/registry_mirror.h"

#include <exception>
#include <stdexcept>

#include "compose/image_reference.h"
#include "platform/defaults_store.h"

namespace mirn {

namespace {

DefaultsStore suite() { return DefaultsStore(RegistryMirror::kSuiteName); }

// A change that was not stored fails with its cause: the user is told, and
// the engine would pull as before.
void store(const std::map<std::string, std::string>& mirrors) {
  const DefaultsStore defaults = suite();
  try {
    // An empty map is not written as an empty object: all() reads a missing key as no mirrors too.
    if (mirrors.empty()) {
      defaults.removeValue(RegistryMirror::kKey);
    } else {
      defaults.setValue(RegistryMirror::kKey, Json(mirrors));
    }
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("Cannot store registry mirrors: ") + error.what());
  }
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
  // The text before the first slash is the key, so an entry matches only when it is spelled as the
  // canonical form spells the host.
  const auto mirror = mirrors.find(canonical.substr(0, slash));
  if (mirror == mirrors.end()) return {reference, false};

  // A view into `mirrors`, which outlives it; the trimming below copies nothing.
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
