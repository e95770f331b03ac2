// One element of a template notice: a paragraph, a labelled value, or a
// labelled value read from an installed instance's environment.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "models/resolved_settings.h"
#include "platform/coding.h"
#include "platform/raw_enum.h"

namespace mirn {

// Which piece of a value cut at a separator a source field shows.
enum class FieldSourcePosition { first, last };

template <>
struct RawEnum<FieldSourcePosition> {
  static constexpr std::string_view typeName = "FieldSourcePosition";
  static constexpr std::array cases = {
      std::pair{FieldSourcePosition::first, std::string_view{"first"}},
      std::pair{FieldSourcePosition::last, std::string_view{"last"}},
  };
};

struct NoticeElement {
  struct Text {
    std::string content;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Field {
    std::string label;
    std::string value;
    friend bool operator==(const Field&, const Field&) = default;
  };
  // The value of the variable `envVar` (of `container` when given),
  // optionally cut once at `separator`.
  struct SourceField {
    std::string label;
    std::string envVar;
    std::optional<std::string> container;
    std::optional<std::string> separator;
    std::optional<FieldSourcePosition> position;
    friend bool operator==(const SourceField&, const SourceField&) = default;
  };

  std::variant<Text, Field, SourceField> value;

  // Text and fields come back unchanged; a source field becomes a field with
  // the value found in `environment`, or an em dash when there is none.
  NoticeElement resolved(const std::vector<ResolvedEnvironmentVariable>& environment) const;

  friend bool operator==(const NoticeElement&, const NoticeElement&) = default;
};

// "type" is "text" or "field"; a source field is a field with a "source" key
// (the variable's name) instead of a "value".
template <>
struct Coding<NoticeElement> {
  static NoticeElement decode(const Decoder& d);
  static void encode(Encoder& e, const NoticeElement& element);
};

}  // namespace mirn
