// The top-level "x-mirn" block of a compose document: the template's
// variables, and in an instance's override document the instance's record and
// its variable values.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "models/instance_metadata.h"
#include "models/template_variable.h"
#include "platform/coding.h"
#include "platform/raw_enum.h"

namespace mirn {

// Known to documents as MirnCompose::XMirn.
struct ComposeXMirn {
  enum class CodingKeys { instance, variables };

  std::optional<InstanceMetadata> instance;
  std::optional<std::map<std::string, TemplateVariable>> variables;

  friend bool operator==(const ComposeXMirn&, const ComposeXMirn&) = default;
};

template <>
struct RawEnum<ComposeXMirn::CodingKeys> {
  using Key = ComposeXMirn::CodingKeys;
  static constexpr std::string_view typeName = "MirnCompose.XMirn.CodingKeys";
  static constexpr std::array cases = {
      std::pair{Key::instance, std::string_view{"instance"}},
      std::pair{Key::variables, std::string_view{"variables"}},
  };
};

// "instance" then "variables", each only when present; other keys dropped.
template <>
struct Coding<ComposeXMirn> {
  static ComposeXMirn decode(const Decoder& d);
  static void encode(Encoder& e, const ComposeXMirn& v);
};

}  // namespace mirn
