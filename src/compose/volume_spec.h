// A volume mount as a compose service writes it ("./data:/config:ro"), kept
// as written; its parts are worked out on every read and never fail.
#pragma once

#include <functional>
#include <string>

#include "platform/coding.h"

namespace mirn {

class VolumeSpec {
 public:
  explicit VolumeSpec(std::string rawValue) : rawValue_(std::move(rawValue)) {}

  const std::string& rawValue() const { return rawValue_; }

  // The parts are the text cut at ":" at most twice, empty pieces dropped.
  // The first part; the whole text when there is none.
  std::string hostPath() const;
  // The second part; empty when there is none.
  std::string containerPath() const;
  // True exactly when the third part is "ro".
  bool readOnly() const;

  friend bool operator==(const VolumeSpec&, const VolumeSpec&) = default;

 private:
  std::string rawValue_;
};

template <>
struct Coding<VolumeSpec> {
  static VolumeSpec decode(const Decoder& d) { return VolumeSpec(d.decodeText()); }
  static void encode(Encoder& e, const VolumeSpec& v) { e.encodeText(v.rawValue()); }
};

}  // namespace mirn

template <>
struct std::hash<mirn::VolumeSpec> {
  std::size_t operator()(const mirn::VolumeSpec& v) const noexcept { return std::hash<std::string>{}(v.rawValue()); }
};
