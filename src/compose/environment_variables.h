// The environment of a compose service: values, and in an override document
// the names of template variables it takes away.
#pragma once

#include <map>
#include <set>
#include <string>

#include "platform/coding.h"

namespace mirn {

struct EnvironmentVariables {
  std::map<std::string, std::string> values;
  // Names removed from the template's service when the documents are merged.
  std::set<std::string> removals;

  EnvironmentVariables() = default;
  explicit EnvironmentVariables(std::map<std::string, std::string> values) : values(std::move(values)) {}
  EnvironmentVariables(std::map<std::string, std::string> values, std::set<std::string> removals)
      : values(std::move(values)), removals(std::move(removals)) {}

  bool isEmpty() const { return values.empty() && removals.empty(); }

  friend bool operator==(const EnvironmentVariables&, const EnvironmentVariables&) = default;
};

// One mapping from name to value; a null value is a removal. On writing, a
// name that is both a value and a removal is written once, as null.
template <>
struct Coding<EnvironmentVariables> {
  static EnvironmentVariables decode(const Decoder& d);
  static void encode(Encoder& e, const EnvironmentVariables& v);
};

}  // namespace mirn
