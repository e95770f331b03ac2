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
  // The first part; the whole text when there is none. A single part that
  // starts with "/" names only a container path (an anonymous volume): its
  // host path is the relative folder volumes/<that path without the "/">.
  std::string hostPath() const;
  // The second part; the single part of an anonymous volume; else empty.
  std::string containerPath() const;
  // True when the third part, a comma-separated list of options, holds "ro";
  // other options are ignored.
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
