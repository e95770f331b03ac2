// Mirrors for image registries: a map from registry host to mirror address,
// kept in the defaults suite that the engine and the command-line tool share.
// Every call reads the suite afresh, so the engine sees a change made by the
// tool at its next pull. Only a change fails: when it cannot be stored.
#pragma once

#include <map>
#include <string>

namespace mirn {

// Where to pull an image from; plain HTTP when the mirror says "http://".
struct MirrorRewrite {
  std::string reference;
  bool insecure;

  friend bool operator==(const MirrorRewrite&, const MirrorRewrite&) = default;
};

class RegistryMirror {
 public:
  RegistryMirror() = delete;

  static constexpr const char* kSuiteName = "software.quorvantic.Mirn.shared";
  static constexpr const char* kKey = "registryMirrors";

  // Empty when nothing is stored or the stored value is not a map of texts.
  static std::map<std::string, std::string> all();
  // Both throw std::runtime_error, "Cannot store registry mirrors: " and the
  // cause, when the suite could not be written; it is then as it was.
  static void set(const std::string& registry, const std::string& mirror);
  // Removing the last entry removes the key.
  static void remove(const std::string& registry);
  // The reference pointed at the mirror of its registry host, in canonical
  // form ("<mirror>/<repository>:<tag>"); unchanged, as written, when that
  // host has no mirror.
  static MirrorRewrite rewrite(const std::string& reference);
};

}  // namespace mirn
