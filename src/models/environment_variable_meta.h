// The template's description of an environment variable. It sets no value.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/coding.h"
#include "platform/raw_enum.h"

namespace mirn {

// Each case needs its own pair in the table below, which ties it to its text.
enum class EnvironmentVariableCategory { required, optional, advanced, internal };

template <>
struct RawEnum<EnvironmentVariableCategory> {
  static constexpr std::string_view typeName = "EnvironmentVariableCategory";
  // Length and element type are deduced from the entries. The texts are wrapped in
  // std::string_view because a bare literal would make the pair hold a const char* instead.
  static constexpr std::array cases = {
      std::pair{EnvironmentVariableCategory::required, std::string_view{"required"}},
      std::pair{EnvironmentVariableCategory::optional, std::string_view{"optional"}},
      std::pair{EnvironmentVariableCategory::advanced, std::string_view{"advanced"}},
      std::pair{EnvironmentVariableCategory::internal, std::string_view{"internal"}},
  };
};

// The enum is scoped, so `string` here does not clash with std::string.
enum class EnvironmentVariableFormat { string, integer, boolean, port, url };

template <>
struct RawEnum<EnvironmentVariableFormat> {
  static constexpr std::string_view typeName = "EnvironmentVariableFormat";
  static constexpr std::array cases = {
      std::pair{EnvironmentVariableFormat::string, std::string_view{"string"}},
      std::pair{EnvironmentVariableFormat::integer, std::string_view{"integer"}},
      std::pair{EnvironmentVariableFormat::boolean, std::string_view{"boolean"}},
      std::pair{EnvironmentVariableFormat::port, std::string_view{"port"}},
      std::pair{EnvironmentVariableFormat::url, std::string_view{"url"}},
  };
};

// Every field may be absent, so a value-initialised object is valid and says nothing about the
// variable.
struct EnvironmentVariableMeta {
  std::optional<std::string> description;
  std::optional<EnvironmentVariableCategory> category;
  std::optional<EnvironmentVariableFormat> format;
  // Names a group of variables that belong together.
  std::optional<std::string> group;

  // Compares field by field. An absent description and an empty one are different values here.
  friend bool operator==(const EnvironmentVariableMeta&, const EnvironmentVariableMeta&) = default;
};

// Declared next to the type because a specialisation must be visible before the first use that
// would instantiate the primary template.
template <>
struct Coding<EnvironmentVariableMeta> {
  static EnvironmentVariableMeta decode(const Decoder& d);
  static void encode(Encoder& e, const EnvironmentVariableMeta& v);
};

}  // namespace mirn
