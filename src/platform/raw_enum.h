// Enumerations with text raw values. An enumeration opts in by specialising
// RawEnum with its type name and its cases in their fixed order; it then gets
// rawValue(), fromRawValue<E>(), allCases<E>() and its coded form (the raw
// text; any other text is corrupted data, letter case included).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/coding.h"

namespace mirn {

// Specialise with:
//   static constexpr std::string_view typeName = "InstanceState";
//   static constexpr std::array cases = {std::pair{E::a, std::string_view{"a"}}, ...};
template <class E>
struct RawEnum;

template <class E>
concept RawEnumType = requires {
  RawEnum<E>::cases;
  RawEnum<E>::typeName;
};

template <RawEnumType E>
constexpr std::string_view rawValue(E value) {
  for (const auto& [candidate, raw] : RawEnum<E>::cases) {
    if (candidate == value) return raw;
  }
  return {};
}

template <RawEnumType E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
  for (const auto& [candidate, text] : RawEnum<E>::cases) {
    if (text == raw) return candidate;
  }
  return std::nullopt;
}

// The cases in their fixed order.
template <RawEnumType E>
constexpr auto allCases() {
  std::array<E, RawEnum<E>::cases.size()> result{};
  for (std::size_t i = 0; i < result.size(); ++i) result[i] = RawEnum<E>::cases[i].first;
  return result;
}

// The case's position in the fixed order.
template <RawEnumType E>
constexpr std::size_t casePosition(E value) {
  for (std::size_t i = 0; i < RawEnum<E>::cases.size(); ++i) {
    if (RawEnum<E>::cases[i].first == value) return i;
  }
  return 0;
}

template <RawEnumType E>
struct Coding<E> {
  static E decode(const Decoder& d) {
    const std::string raw = d.decodeText();
    if (const auto value = fromRawValue<E>(raw)) return *value;
    d.failCorrupted("Cannot initialize " + std::string(RawEnum<E>::typeName) + " from invalid String value " + raw);
  }
  static void encode(Encoder& e, E value) { e.encodeText(rawValue(value)); }
};

}  // namespace mirn
