// The part of an instance that the engine persists, in the top-level
// extension block of the instance's override document.
#pragma once

#include <set>
#include <string>

#include "platform/coding.h"

namespace mirn {

struct InstanceMetadata {
  std::string id;
  // Renaming changes it.
  std::string name;
  std::string templateId;
  std::string templateVersion;
  Date createdAt;
  bool autoStart;
  std::set<std::string> dismissedNoticeIds;

  friend bool operator==(const InstanceMetadata&, const InstanceMetadata&) = default;
};

// Decoding is strict: all seven keys are required. The dismissed ids are
// written in code-point order and read in any order.
template <>
struct Coding<InstanceMetadata> {
  static InstanceMetadata decode(const Decoder& d);
  static void encode(Encoder& e, const InstanceMetadata& v);
};

}  // namespace mirn
