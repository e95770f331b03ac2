/*
 * Checks how a Compose service is read from YAML, held and written back, with most of the care
 * given to its environment. That is kept as a map of values plus a set of names to remove, and
 * environment() shows the values alone. Two services can therefore look alike through
 * environment() and still be unequal. Keys are written in a fixed order whatever the order read.
 */
#include <gtest/gtest.h>

#include "compose/compose_service.h"
#include "yaml_support.h"

namespace mirn {
namespace {

using testing_support::fromYaml;
using testing_support::toYaml;
using Env = std::map<std::string, std::string>;

// The environment is the fifth of the constructor's eleven arguments, though the fourth key when
// written; the arguments do not follow the key order.
ComposeService serviceWithEnvironment(std::optional<Env> environment) {
  return ComposeService(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::move(environment), std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

TEST(ComposeService, EmptyMappingIsTheEmptyService) {
  const auto service = fromYaml<ComposeService>("{}\n");
  EXPECT_EQ(service, ComposeService());
  EXPECT_EQ(service, serviceWithEnvironment(std::nullopt));
  EXPECT_EQ(toYaml(service), "{}\n");
}

TEST(ComposeService, EmptyEnvironmentIsPresentButReadsAbsent) {
  const auto service = fromYaml<ComposeService>("environment: {}\n");
  ASSERT_TRUE(service.environmentMap());
  EXPECT_TRUE(service.environmentMap()->isEmpty());
  // An empty map reads as absent here, yet it is still written, so environmentMap() is the one to
  // ask whether the key was there.
  EXPECT_EQ(service.environment(), std::nullopt);
  EXPECT_EQ(toYaml(service), "environment: {}\n");
  // An empty Env is not the same as std::nullopt, which equals a service without the key.
  EXPECT_EQ(serviceWithEnvironment(Env{}), service);
}

TEST(ComposeService, NullEnvironmentValuesAreRemovals) {
  // `~` and a blank value are YAML nulls and become removals. The quoted '' and "null" are texts
  // and stay values.
  const auto service = fromYaml<ComposeService>("environment:\n  A: x\n  B: ~\n  C:\n  D: ''\n  E: \"null\"\n");
  EXPECT_EQ(service.environment(), (Env{{"A", "x"}, {"D", ""}, {"E", "null"}}));
  EXPECT_EQ(service.environmentMap()->removals, (std::set<std::string>{"B", "C"}));
  const auto again = fromYaml<ComposeService>(toYaml(service));
  EXPECT_EQ(again, service);
}

TEST(ComposeService, RemovalWinsOverAValueOfTheSameName) {
  ComposeService service;
  service.setEnvironmentMap(EnvironmentVariables({{"A", "x"}, {"B", "y"}}, {"A"}));
  // A has both a value and a removal; its value x is left out and the null is written after the
  // remaining values. Reading this back gives a map without A's value, so the round trip settles
  // the conflict for good.
  EXPECT_EQ(toYaml(service), "environment:\n  B: y\n  A: ~\n");
  const auto read = fromYaml<ComposeService>(toYaml(service));
  EXPECT_EQ(read.environmentMap(), EnvironmentVariables({{"B", "y"}}, {"A"}));
}

TEST(ComposeService, WritingTheEnvironmentDropsRemovals) {
  auto service = fromYaml<ComposeService>("environment: {A: x, B: ~}\n");
  const auto other = fromYaml<ComposeService>("environment: {A: x}\n");
  // The removal of B makes the two unequal, although environment() gives {A: x} for both.
  EXPECT_NE(service, other);
  EXPECT_EQ(service.environment(), other.environment());
  // This replaces the whole map, removals included, even when the values are the same as before.
  service.setEnvironment(Env{{"A", "x"}});
  EXPECT_EQ(service, other);
  service.setEnvironment(std::nullopt);
  EXPECT_EQ(service.environmentMap(), std::nullopt);
}

TEST(ComposeService, WrongShapesFailTheDecoding) {
  // Some of these are forms that Compose itself accepts, such as a command as one text or an
  // environment as a list; this decoder takes just the list and the mapping form respectively.
  for (const char* text : {"command: serve --port 80\n", "depends_on: {db: {condition: service_healthy}}\n",
                           "environment: [A=b]\n", "environment: {A: {nested: x}}\n", "image: [a]\n", "ports: 80\n",
                           "[a]\n"}) {
    EXPECT_THROW(fromYaml<ComposeService>(text), DecodeError) << text;
  }
}

TEST(ComposeService, NullImageIsAbsentAndConversionNamesTheService) {
  const auto service = fromYaml<ComposeService>("image: ~\n");
  EXPECT_EQ(service.image(), std::nullopt);
  // The error is built directly; no service is converted here.
  const auto error = ComposeConversionError::missingImage("web");
  EXPECT_EQ(error.kind(), ComposeConversionError::Kind::missingImage);
  EXPECT_EQ(error.service(), "web");
  EXPECT_EQ(error.errorDescription(), "Service 'web' has no image specified.");
}

TEST(ComposeService, WritesTheElevenKeysInFixedOrderAndDropsOthers) {
  // Twelve keys go in, out of order, and `restart` is dropped. The empty `ports`, `deploy` and
  // `x-mirn` are written because they were present.
  const auto service = fromYaml<ComposeService>(
      "x-mirn: {}\ndeploy: {}\nhealthcheck: {test: []}\ndepends_on: [db]\nworking_dir: /w\nports: []\n"
      "volumes: [a:/b]\nenvironment: {K: v}\nuser: nobody\ncommand: [run]\nimage: web\nrestart: always\n");
  EXPECT_EQ(toYaml(service),
            "image: web\ncommand:\n- run\nuser: nobody\nenvironment:\n  K: v\nvolumes:\n- a:/b\nports: []\n"
            "working_dir: /w\ndepends_on:\n- db\nhealthcheck:\n  test: []\ndeploy: {}\nx-mirn: {}\n");
}

TEST(ComposeService, CodingKeysNameTheirTexts) {
  EXPECT_EQ(fromRawValue<ComposeService::CodingKeys>("working_dir"), ComposeService::CodingKeys::workingDir);
  EXPECT_EQ(fromRawValue<ComposeService::CodingKeys>("workingDir"), std::nullopt);
  // A new key has to change this count and the fixed order expected above.
  EXPECT_EQ(allCases<ComposeService::CodingKeys>().size(), 11u);
}

}  // namespace
}  // namespace mirn
