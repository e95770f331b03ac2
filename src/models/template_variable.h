// A named value that a template declares; an installed instance keeps the
// values its variables got.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/coding.h"
#include "platform/raw_enum.h"

namespace mirn {

// Where an instance's value of a variable comes from.
enum class VariableSource { generatedSecret, userProvided };

template <>
struct RawEnum<VariableSource> {
  static constexpr std::string_view typeName = "VariableSource";
  static constexpr std::array cases = {
      std::pair{VariableSource::generatedSecret, std::string_view{"generatedSecret"}},
      std::pair{VariableSource::userProvided, std::string_view{"userProvided"}},
  };
};

struct TemplateVariable {
  std::optional<VariableSource> source;
  // Characters of a generated secret; kept as written, the installer bounds it.
  std::optional<std::int64_t> length;
  std::optional<std::string> displayName;
  std::optional<std::string> description;
  std::optional<std::string> value;

  friend bool operator==(const TemplateVariable&, const TemplateVariable&) = default;
};

// Every key is optional and only present fields are written, so a variable
// with only a value is the object {"value": ...}.
template <>
struct Coding<TemplateVariable> {
  static TemplateVariable decode(const Decoder& d);
  static void encode(Encoder& e, const TemplateVariable& variable);
};

}  // namespace mirn
