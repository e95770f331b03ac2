/*
 * Checks how the service-level extension block is read from YAML and written back. Each test
 * decodes a short text and compares it with kEmpty, with another block or with the text written
 * from it. Together they separate an absent list from an empty one, and unknown keys, which are
 * dropped, from known keys of the wrong shape, which fail.
 */
#include <gtest/gtest.h>

#include "compose/mirn_extensions.h"
#include "yaml_support.h"

namespace mirn {
namespace {

using testing_support::fromYaml;
using testing_support::toYaml;

// All five members absent, which is what a block without usable keys must equal.
const MirnExtensions kEmpty(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);

TEST(MirnExtensions, EmptyAndNullKeysAreAbsent) {
  EXPECT_EQ(fromYaml<MirnExtensions>("{}\n"), kEmpty);
  EXPECT_EQ(toYaml(kEmpty), "{}\n");
  // A key with a null value, written as ~ or left blank, counts as missing.
  EXPECT_EQ(fromYaml<MirnExtensions>("notices: ~\ninitFiles:\n"), kEmpty);
}

TEST(MirnExtensions, EmptyListIsPresent) {
  const auto block = fromYaml<MirnExtensions>("createDirectories: []\n");
  // An empty list is a value of its own. Collapsing it to absent would lose the key on the next
  // write.
  EXPECT_EQ(block.createDirectories(), std::vector<std::string>{});
  EXPECT_NE(block, kEmpty);
  EXPECT_EQ(toYaml(block), "createDirectories: []\n");
}

TEST(MirnExtensions, UnknownAndMisspeltKeysAreDropped) {
  // Both keys are close to real ones, environment and healthChecks, and still must not be accepted
  // in their place.
  const auto block =
      fromYaml<MirnExtensions>("environmentVariables:\n  A: {description: x}\nhealthcheck: {test: [x]}\n");
  EXPECT_EQ(block, kEmpty);
  EXPECT_EQ(toYaml(block), "{}\n");
}

TEST(MirnExtensions, WritesKeysInFixedOrder) {
  // The input lists its keys in another order than the expected output, so a writer that kept the
  // source order would fail.
  const auto block = fromYaml<MirnExtensions>(
      "initFiles: [{source: a, containerPath: /a}]\ncreateDirectories: [d]\nnotices: []\n"
      "environment: {A: {group: g}}\nhealthChecks: []\n");
  EXPECT_EQ(toYaml(block),
            "healthChecks: []\nenvironment:\n  A:\n    group: g\nnotices: []\ncreateDirectories:\n- d\n"
            "initFiles:\n- source: a\n  containerPath: /a\n");
}

TEST(MirnExtensions, HealthCheckOrderMatters) {
  const auto first = fromYaml<MirnExtensions>(
      "healthChecks:\n- {type: command, description: a}\n- {type: command, description: b}\n");
  const auto second = fromYaml<MirnExtensions>(
      "healthChecks:\n- {type: command, description: b}\n- {type: command, description: a}\n");
  EXPECT_NE(first, second);
}

TEST(MirnExtensions, WrongShapesFail) {
  EXPECT_THROW(fromYaml<MirnExtensions>("createDirectories: data\n"), DecodeError);
  EXPECT_THROW(fromYaml<MirnExtensions>("environment: [A]\n"), DecodeError);
  // A notice needs more than its id, and one incomplete element makes the whole block fail.
  EXPECT_THROW(fromYaml<MirnExtensions>("notices: [{id: a}]\n"), DecodeError);
}

TEST(MirnExtensions, CodingKeysNameTheirTexts) {
  // The enumerator and its YAML text differ here, so the enumerator's name must not decode to a
  // key.
  EXPECT_EQ(rawValue(MirnExtensions::CodingKeys::environmentVariables), "environment");
  EXPECT_EQ(fromRawValue<MirnExtensions::CodingKeys>("environmentVariables"), std::nullopt);
}

}  // namespace
}  // namespace mirn
