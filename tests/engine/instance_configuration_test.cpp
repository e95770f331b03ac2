/*
 * Checks how an instance's ports, environment and memory limits are resolved from a template
 * document and an override, and how the apply calls rewrite that override. The tests take a fresh
 * instance from instanceOf, may change it through an InstanceConfiguration, and compare what the
 * static resolve functions return with literal values. Those values mirror the fixture templates
 * "pair" and "hello", so an edit to either template has to be matched here.
 */
#include "engine/instance_configuration.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/catalog_loader.h"
#include "engine/variable_substitution.h"
#include "fixtures/fixture_catalog.h"

namespace mirn {
namespace {

using Protocol = ExposedPort::TransportProtocol;

// A fresh instance of a fixture template: its latest document and an empty
// override.
MergedCompose instanceOf(const std::string& templateId) {
  // The template is loaded anew on each call, so a test can compare a changed instance with an
  // untouched one.
  const CatalogLoader loader(testing::fixtureCatalogRoot());
  return MergedCompose(loader.loadLatestCompose(templateId).first, MirnCompose({}, std::nullopt), {});
}

// The result refers into `variables`: a vector passed as a temporary serves only until the end of
// that statement. A missing entry throws instead of returning a default, which lets tests assert
// absence with EXPECT_THROW.
const ResolvedEnvironmentVariable& variableNamed(const std::vector<ResolvedEnvironmentVariable>& variables,
                                                 const std::string& container, const std::string& name) {
  for (const ResolvedEnvironmentVariable& variable : variables) {
    if (variable.containerName == container && variable.name == name) return variable;
  }
  throw std::out_of_range(container + ":" + name);
}

// Reads the override alone, not the merged result. A service missing from the override and one
// without ports both give an empty list, so absence needs a check of its own.
std::vector<std::string> overridePortTexts(const MergedCompose& compose, const std::string& service) {
  std::vector<std::string> texts;
  // Held by value, so that `found` points into a map that lives to the end of the function.
  const auto services = compose.overrideForSerialization().compose.services();
  const auto found = services.find(service);
  if (found == services.end()) return texts;
  for (const PortSpec& spec : found->second.ports().value_or(std::vector<PortSpec>{})) texts.push_back(spec.rawValue());
  return texts;
}

TEST(InstanceConfiguration, ResolvesTheTemplatePortsInServiceOrder) {
  const std::vector<ResolvedPort> expected = {
      {"db", 5353, 15353, Protocol::udp, std::nullopt, false},
      {"web", 8080, 18081, Protocol::tcp, std::nullopt, false},
  };
  EXPECT_EQ(InstanceConfiguration::resolvePorts(instanceOf("pair")), expected);
}

TEST(InstanceConfiguration, PortOverridesReplaceTheWholeSet) {
  const InstanceConfiguration configuration;
  MergedCompose compose = instanceOf("pair");
  // Each entry is service, container port, protocol, host port. "web" gains 9090, which its
  // template does not publish, and "absent" names a service the template lacks.
  configuration.applyPortOverrides({{"db", 53, Protocol::udp, 5353},
                                    {"web", 8080, Protocol::tcp, 9000},
                                    {"web", 9090, Protocol::tcp, 9001},
                                    {"absent", 1, Protocol::tcp, 2}},
                                   compose);
  // The text is host:container, with a suffix for udp but none for tcp: container port 53 on host
  // port 5353 becomes "5353:53/udp".
  EXPECT_EQ(overridePortTexts(compose, "db"), (std::vector<std::string>{"5353:53/udp"}));
  EXPECT_EQ(overridePortTexts(compose, "web"), (std::vector<std::string>{"9000:8080", "9001:9090"}));
  EXPECT_FALSE(compose.overrideForSerialization().compose.services().contains("absent"));
  // Here the container port comes before the host port, and the last field marks an override. The
  // template's 15353 to 5353 mapping of "db" is gone, not merged with the new one.
  const std::vector<ResolvedPort> expected = {
      {"db", 53, 5353, Protocol::udp, std::nullopt, true},
      {"web", 8080, 9000, Protocol::tcp, std::nullopt, true},
      {"web", 9090, 9001, Protocol::tcp, std::nullopt, true},
  };
  EXPECT_EQ(InstanceConfiguration::resolvePorts(compose), expected);

  // A call describes the ports of all services at once: "db" is not named this time, so it loses
  // its earlier override.
  configuration.applyPortOverrides({{"web", 53, Protocol::tcp, 5353}}, compose);
  EXPECT_EQ(overridePortTexts(compose, "web"), (std::vector<std::string>{"5353:53"}));
  EXPECT_FALSE(compose.isPortOverridden("db"));

  configuration.applyPortOverrides({}, compose);
  EXPECT_FALSE(compose.isPortOverridden("db"));
  EXPECT_FALSE(compose.isPortOverridden("web"));
  // The ports tags must go along with the ports; the message names a service that kept one.
  for (const auto& [service, tags] : compose.overrideTagsForIntrospection()) EXPECT_FALSE(tags.ports) << service;
  EXPECT_EQ(InstanceConfiguration::resolvePorts(compose), InstanceConfiguration::resolvePorts(instanceOf("pair")));
}

TEST(InstanceConfiguration, ResolvesEnvironmentValuesAndMarks) {
  const InstanceConfiguration configuration;
  MergedCompose compose = instanceOf("pair");
  // "EXTRA" is given twice and the later value wins. It stays the literal "${X}" although no X is
  // supplied, so override values are not substituted.
  configuration.applyEnvOverrides({{"web", "EXTRA", "${X}/raw"}, {"web", "EXTRA", "${X}"}, {"db", "MODE", "db"}},
                                  compose);
  compose.nullifyEnvVar("web", "MODE");
  compose.nullifyEnvVar("web", "NEVER_SET");
  const auto variables = InstanceConfiguration::resolveEnvironment(compose, {});

  struct Case {
    std::string container, name, value;
    std::optional<std::string> templateDefault;
    bool isOverridden, isCustom, isRemoved;
  };
  // DB_URL shows substitution: without DB_HOST, "${DB_HOST:-db}/app" gives "db/app", while
  // templateDefault keeps the raw text. MODE is custom in "db", whose template does not set it; in
  // "web" it is removed, yet still listed with the template's value.
  const Case cases[] = {
      {"db", "MODE", "db", std::nullopt, true, true, false},
      {"web", "DB_URL", "db/app", "${DB_HOST:-db}/app", false, false, false},
      {"web", "EXTRA", "${X}", std::nullopt, true, true, false},
      {"web", "LOG_LEVEL", "", std::nullopt, false, false, false},
      {"web", "MODE", "production", "production", false, false, true},
  };
  for (const Case& c : cases) {
    const ResolvedEnvironmentVariable& variable = variableNamed(variables, c.container, c.name);
    EXPECT_EQ(variable.value, c.value) << c.name;
    EXPECT_EQ(variable.templateDefault, c.templateDefault) << c.name;
    EXPECT_EQ(variable.isOverridden, c.isOverridden) << c.name;
    EXPECT_EQ(variable.isCustom, c.isCustom) << c.name;
    EXPECT_EQ(variable.isRemoved, c.isRemoved) << c.name;
  }
  const ResolvedEnvironmentVariable& logLevel = variableNamed(variables, "web", "LOG_LEVEL");
  EXPECT_EQ(logLevel.description, "How much the server logs");
  EXPECT_EQ(logLevel.category, EnvironmentVariableCategory::advanced);
  // Removed names the template never had are not listed; neither are the
  // template's own null entries.
  EXPECT_THROW(variableNamed(variables, "web", "NEVER_SET"), std::out_of_range);
  EXPECT_THROW(variableNamed(variables, "web", "LEGACY"), std::out_of_range);

  // The lookups above would miss a surplus or misplaced entry; the full list catches both and
  // fixes the order by container, then name.
  std::vector<std::string> order;
  for (const auto& variable : variables) order.push_back(variable.containerName + ":" + variable.name);
  EXPECT_EQ(order, (std::vector<std::string>{"db:MODE", "web:DB_URL", "web:EXTRA", "web:LOG_LEVEL", "web:MODE"}));

  // A supplied DB_HOST beats the fallback after ":-", turning "db/app" into "pg/app".
  EXPECT_EQ(variableNamed(InstanceConfiguration::resolveEnvironment(compose, {{"DB_HOST", "pg"}}), "web", "DB_URL").value,
            "pg/app");
}

TEST(InstanceConfiguration, TemplateVariablesDescribeAndRequire) {
  const MergedCompose compose = instanceOf("hello");
  try {
    // With no values supplied, a required variable makes the whole resolution throw, and the error
    // carries the template's own message.
    InstanceConfiguration::resolveEnvironment(compose, {});
    ADD_FAILURE();
  } catch (const VariableSubstitutionError& error) {
    EXPECT_EQ(error, VariableSubstitutionError::missingRequired("ADMIN_PASSWORD",
                                                               "an administrator password is required"));
  }
  const auto variables =
      InstanceConfiguration::resolveEnvironment(compose, {{"ADMIN_PASSWORD", "pw"}, {"SESSION_SECRET", "s"}});
  const ResolvedEnvironmentVariable& password = variableNamed(variables, "web", "ADMIN_PASSWORD");
  EXPECT_EQ(password.value, "pw");
  EXPECT_EQ(password.description, "The password of the administrator account");
  EXPECT_EQ(password.category, EnvironmentVariableCategory::required);
  // GREETING is not in the supplied map and the override is empty, so "hi" comes from the
  // template.
  EXPECT_EQ(variableNamed(variables, "web", "GREETING").value, "hi");
  EXPECT_EQ(variableNamed(variables, "web", "GREETING").description, "The greeting on the page");
}

TEST(InstanceConfiguration, ResolvesMemoryLimits) {
  const InstanceConfiguration configuration;
  MergedCompose compose = instanceOf("pair");
  // The first number is the limit in force, the second the template's. They agree until an
  // override changes the first, as when "db" becomes 256 against 1024.
  const std::vector<ResolvedResourceLimits> templateLimits = {{"db", 1024, 1024, false}, {"web", 512, 512, false}};
  EXPECT_EQ(InstanceConfiguration::resolveResources(compose), templateLimits);
  // One limit goes below the template's and one above it, showing that the template's value is
  // neither a floor nor a ceiling.
  configuration.applyResourceOverrides({{"db", 256}, {"web", 2048}}, compose);
  const std::vector<ResolvedResourceLimits> overridden = {{"db", 256, 1024, true}, {"web", 2048, 512, true}};
  EXPECT_EQ(InstanceConfiguration::resolveResources(compose), overridden);
}

TEST(InstanceConfiguration, OverrideEnvironmentEntriesAreTheOverridesValues) {
  const InstanceConfiguration configuration;
  MergedCompose compose = instanceOf("pair");
  // The template does set variables for "web", so an empty result shows that they are left out.
  EXPECT_TRUE(InstanceConfiguration::overrideEnvironmentEntries(compose).empty());
  configuration.applyEnvOverrides({{"web", "A", "1"}}, compose);
  EXPECT_EQ(InstanceConfiguration::overrideEnvironmentEntries(compose), (std::vector<OverrideEnvVar>{{"web", "A", "1"}}));
}

}  // namespace
}  // namespace mirn
