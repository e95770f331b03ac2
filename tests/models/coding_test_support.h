// Helpers for tests of coded forms: decode a JSON text, catch the decode
// error, write compact JSON with keys as the encoder wrote them.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include <optional>
#include <string>
#include <string_view>

#include "platform/coding.h"
#include "platform/json_coding.h"

namespace mirn::testing {

// Coded forms that hold dates use ISO 8601 in these tests unless a test says otherwise.
inline constexpr DateStrategy kTestDates = DateStrategy::iso8601;

template <class T>
T decoded(std::string_view json) {
  return decodeJson<T>(json, kTestDates);
}

template <class T>
std::string encoded(const T& value) {
  return encodeJson(value, kTestDates);
}

// The error that decoding `json` fails with, or nothing when it succeeds.
template <class T>
std::optional<DecodeError> decodeFailure(std::string_view json) {
  try {
    decoded<T>(json);
  } catch (const DecodeError& error) {
    return error;
  }
  return std::nullopt;
}

struct DecodeFailureCase {
  friend void PrintTo(const DecodeFailureCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::string json;
  DecodeErrorKind kind;
  std::string codingPath;
};

inline std::string caseName(const ::testing::TestParamInfo<DecodeFailureCase>& info) { return info.param.name; }

template <class T>
void expectDecodeFailure(const DecodeFailureCase& c) {
  const auto error = decodeFailure<T>(c.json);
  ASSERT_TRUE(error.has_value()) << c.json;
  EXPECT_EQ(error->kind(), c.kind) << error->what();
  EXPECT_EQ(error->codingPath(), c.codingPath) << error->what();
}

}  // namespace mirn::testing
