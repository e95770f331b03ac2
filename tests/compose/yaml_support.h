// Reading and writing compose values as YAML text in tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "platform/yaml/yaml_coding.h"

namespace mirn::testing_support {

// Uses the same date strategy as toYaml, so that text written by one can be read by the other.
template <class T>
T fromYaml(const std::string& text) {
  return decodeYaml<T>(text, DateStrategy::yamlTimestamp);
}

template <class T>
std::string toYaml(const T& value, bool sortKeys = false) {
  return encodeYaml(value, DateStrategy::yamlTimestamp, {.sortKeys = sortKeys});
}

// A fixture that can't be opened gives an empty string, not an error, so a misspelt name shows up
// later as a failed parse or comparison.
inline std::string readFixture(const std::string& name) {
  std::ifstream file(std::string(MIRN_COMPOSE_FIXTURES) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace mirn::testing_support
