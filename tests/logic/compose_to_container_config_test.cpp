/*
 * Checks how a compose document becomes container configurations, starting from YAML text so that
 * decoding and conversion are covered together. The helpers build on each other: document()
 * decodes, convert() converts the services, and single() wraps the body of one service in a
 * minimal document. Tests therefore spell out just the keys they are about and compare the
 * resulting fields. The CPU count parser is also called directly, with texts that must be read
 * whole or not at all.
 */
#include "logic/compose_to_container_config.h"

#include <gtest/gtest.h>

#include <cmath>

#include "compose/mirn_compose.h"
#include "platform/yaml/yaml_coding.h"

namespace mirn {
namespace {

MirnCompose document(const std::string& yaml) { return decodeYaml<MirnCompose>(yaml, DateStrategy::yamlTimestamp); }

std::vector<ContainerConfig> convert(const std::string& yaml) { return toContainerConfigs(document(yaml)); }

// serviceYaml must be indented by four spaces to land beneath the app key. The helper throws
// because gtest's ASSERT macros need a function that returns void, and this one returns a value.
ContainerConfig single(const std::string& serviceYaml) {
  const auto configs = convert("services:\n  app:\n" + serviceYaml);
  if (configs.size() != 1) throw std::runtime_error("expected one service");
  return configs[0];
}

TEST(ComposeToContainerConfig, ServicesInNameOrderWithFreshIds) {
  // web is written before db, so the expected order can't come from the order in the document.
  const std::string yaml = "services:\n  web:\n    image: nginx\n  db:\n    image: postgres:16\n";
  const auto first = convert(yaml);
  const auto second = convert(yaml);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].name, "db");
  EXPECT_EQ(first[1].name, "web");
  for (std::size_t index = 0; index < 2; ++index) {
    EXPECT_NE(first[index].id, second[index].id);
    EXPECT_EQ(first[index].id.size(), 36u);
    // Ids differ between two conversions of the same text. Once the copy has taken over the other
    // id, comparing whole structs shows that nothing else differs.
    auto same = second[index];
    same.id = first[index].id;
    EXPECT_EQ(first[index], same);
  }
  EXPECT_TRUE(convert("services: {}\n").empty());
}

TEST(ComposeToContainerConfig, Images) {
  struct Case {
    std::string image;
    std::string name;
    std::string tag;
  };
  // A first part such as ghcr.io or registry.example.com:5000 is kept as the registry; otherwise
  // docker.io is put in front, and a bare name such as nginx also gets library/. The colon before
  // 5000 belongs to the registry, since a slash follows, and the later one starts the tag 1.2.
  // Without a tag the result is latest.
  for (const Case& c : {Case{"nginx", "docker.io/library/nginx", "latest"},
                        Case{"team/app:2", "docker.io/team/app", "2"},
                        Case{"registry.example.com:5000/team/app:1.2", "registry.example.com:5000/team/app", "1.2"},
                        Case{"ghcr.io/owner/app", "ghcr.io/owner/app", "latest"}}) {
    SCOPED_TRACE(c.image);
    const ContainerConfig config = single("    image: " + c.image + "\n");
    EXPECT_EQ(config.image, c.name);
    EXPECT_EQ(config.tag, c.tag);
  }
}

TEST(ComposeToContainerConfig, MissingImageFailsTheDocument) {
  try {
    // Both b and a lack an image. The error names a although b is written first, and the valid web
    // service doesn't save the conversion.
    convert("services:\n  web:\n    image: nginx\n  b:\n    user: x\n  a:\n    command: [x]\n");
    FAIL();
  } catch (const ComposeConversionError& error) {
    EXPECT_EQ(error.service(), "a");
    EXPECT_STREQ(error.what(), "Service 'a' has no image specified.");
  }
}

TEST(ComposeToContainerConfig, ValuesAreCopiedAsWritten) {
  const ContainerConfig config = single(
      "    image: app\n"
      "    command: [run, --fast]\n"
      "    working_dir: /srv\n"
      "    user: \"1000\"\n"
      "    environment:\n      A: ${B}\n"
      "    volumes: [./data:/data:ro, cache:/cache]\n"
      "    ports: ['8080:80', '53:53/udp', 'x:abc', '9000']\n"
      "    depends_on: [db]\n");
  EXPECT_EQ(config.command, (std::vector<std::string>{"run", "--fast"}));
  EXPECT_EQ(config.workingDirectory, "/srv");
  EXPECT_EQ(config.user, "1000");
  EXPECT_EQ(config.environmentVariables, (std::map<std::string, std::string>{{"A", "${B}"}}));
  // The relative path and the volume name stay as they are, and a third part of ro makes the mount
  // read-only.
  EXPECT_EQ(config.volumes, (std::vector<VolumeMount>{{"./data", "/data", true}, {"cache", "/cache", false}}));
  using Protocol = ExposedPort::TransportProtocol;
  // The text puts the host port first, while ExposedPort starts with the container port: 8080:80
  // becomes 80, 8080. A lone 9000 has no host port, and x:abc is dropped without an error.
  EXPECT_EQ(config.exposedPorts, (std::vector<ExposedPort>{{80, 8080, Protocol::tcp, std::nullopt},
                                                          {53, 53, Protocol::udp, std::nullopt},
                                                          {9000, std::nullopt, Protocol::tcp, std::nullopt}}));
  EXPECT_EQ(config.dependsOn, std::vector<std::string>{"db"});
}

TEST(ComposeToContainerConfig, AbsentValuesBecomeEmpty) {
  const ContainerConfig config = single("    image: app\n");
  // Command and resources are left unset when absent, whereas the collections are present but
  // empty.
  EXPECT_FALSE(config.command);
  EXPECT_TRUE(config.environmentVariables.empty());
  EXPECT_TRUE(config.environmentVariableMeta.empty());
  EXPECT_TRUE(config.volumes.empty());
  EXPECT_TRUE(config.exposedPorts.empty());
  EXPECT_TRUE(config.healthChecks.empty());
  EXPECT_TRUE(config.createDirectories.empty());
  EXPECT_TRUE(config.initFiles.empty());
  EXPECT_FALSE(config.resources);
}

TEST(ComposeToContainerConfig, ComposeHealthcheckComesLast) {
  const ContainerConfig config = single(
      "    image: app\n"
      "    healthcheck:\n      test: [CMD, pg_isready]\n"
      "    x-mirn:\n"
      "      healthChecks:\n"
      "        - {type: http, description: web, path: /}\n"
      "        - {type: command, description: cli, command: [true]}\n"
      "      environment:\n        A: {description: The A}\n"
      "      createDirectories: [data]\n"
      "      initFiles: [{source: init.sql, containerPath: /init.sql}]\n");
  // The two checks under x-mirn keep their order and the healthcheck of the service follows,
  // although it stands first in the text. It gets a fixed description, and its leading CMD is not
  // part of the command.
  ASSERT_EQ(config.healthChecks.size(), 3u);
  EXPECT_EQ(config.healthChecks[0].description, "web");
  EXPECT_EQ(config.healthChecks[1].description, "cli");
  EXPECT_EQ(config.healthChecks[2].description, "Container health check");
  EXPECT_EQ(config.healthChecks[2].command, std::vector<std::string>{"pg_isready"});
  EXPECT_EQ(config.environmentVariableMeta.at("A").description, "The A");
  EXPECT_EQ(config.createDirectories, std::vector<std::string>{"data"});
  EXPECT_EQ(config.initFiles, (std::vector<InitFile>{{"init.sql", "/init.sql"}}));
}

TEST(ComposeToContainerConfig, ResourceLimits) {
  struct Case {
    std::string limits;
    std::optional<ResourceLimits> resources;
  };
  // An unreadable value is dropped on its own: cpus 2 survives next to the memory value lots. When
  // nothing readable remains, no limits are set at all. 512M gives 512 and 1G gives 1024, so
  // memory is counted in units of 1024 * 1024 bytes.
  const Case cases[] = {
      {"{cpus: '0.5', memory: 512M}", ResourceLimits{0.5, 512}},
      {"{cpus: ' 0.5'}", std::nullopt},
      {"{cpus: '2', memory: lots}", ResourceLimits{2.0, std::nullopt}},
      {"{memory: 1G}", ResourceLimits{std::nullopt, 1024}},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limits);
    const ContainerConfig config = single("    image: app\n    deploy:\n      resources:\n        limits: " + c.limits + "\n");
    EXPECT_EQ(config.resources, c.resources);
  }
}

TEST(ParseCpuCount, ReadsTheWholeTextInTheCLocale) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  // Hexadecimal and exponent forms are accepted: 0x10 is 16 and 1e1 is 10. Whitespace on either
  // side, trailing text and a decimal comma reject the whole text, and so does 1e999, which
  // exceeds the range of a double.
  const Case cases[] = {
      {"1.5", 1.5}, {"-2", -2.0}, {"1e1", 10.0}, {"0x10", 16.0}, {"+.5", 0.5},
      {"", std::nullopt}, {" 1", std::nullopt}, {"\t1", std::nullopt}, {"1 ", std::nullopt}, {"1,5", std::nullopt},
      {"2 cores", std::nullopt}, {"1e999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseCpuCount(c.text), c.value);
  }
  // NaN is unequal even to itself, so it can't be compared like the table's values. A missing
  // value turns into 0, which fails both checks.
  EXPECT_TRUE(std::isinf(parseCpuCount("inf").value_or(0)));
  EXPECT_TRUE(std::isnan(parseCpuCount("nan").value_or(0)));
}

}  // namespace
}  // namespace mirn
