/*
 * Fixes the coded form of a container configuration and its parts: defaults for absent keys, the
 * keys that are left out when writing, the order of keys, and the kind and path of decode errors.
 * Typical tests decode a short text, compare it with a value built by minimalConfig or check, then
 * encode it and compare exact text. Parameterized suites hold the tables for tags, failures and
 * ports. The remaining tests cover port hashing, enumeration raw values and the grouping of
 * containers by dependency level.
 */
#include "models/container_config.h"

#include <gtest/gtest.h>

#include <ostream>

#include "coding_test_support.h"
#include "platform/uuid.h"

namespace mirn {
namespace {

using testing::decoded;
using testing::DecodeFailureCase;
using testing::encoded;

// Spells out what decoding gives when a text holds only a name and an image, so the defaults are
// checked against literal values here. Image is always "postgres" and tag "latest"; tests assign
// other fields afterwards.
ContainerConfig minimalConfig(std::string id, std::string name) {
  return ContainerConfig{
      .id = std::move(id),
      .name = std::move(name),
      .image = "postgres",
      .tag = "latest",
      .command = std::nullopt,
      .workingDirectory = std::nullopt,
      .user = std::nullopt,
      .environmentVariables = {},
      .environmentVariableMeta = {},
      .volumes = {},
      .exposedPorts = {},
      .dependsOn = {},
      .healthChecks = {},
      .resources = std::nullopt,
      .createDirectories = {},
      .initFiles = {},
  };
}

// Equals an http check decoded from just a type and a description: redirects followed, an interval
// of 30 seconds, a timeout of 10, 3 retries and a start period of 60. If a default changes, this
// helper and the literals in the tests must change with it.
HealthCheckConfig check(std::string description) {
  return HealthCheckConfig{HealthCheckType::http, std::move(description), std::nullopt, std::nullopt, true,
                           std::nullopt, 30, 10, 3, 60};
}

TEST(ContainerConfig, NameAndImageAloneTakeDefaults) {
  const auto config = decoded<ContainerConfig>(R"({"name":"db","image":"postgres"})");
  const auto parsedId = Uuid::parse(config.id);
  // The next line dereferences the result, so a text that is not a UUID has to end the test here.
  ASSERT_TRUE(parsedId.has_value()) << config.id;
  EXPECT_EQ(parsedId->text(), config.id) << "the generated id is upper case";
  // The id is random, so it is taken from the decoded value; the comparison then covers the
  // remaining fields.
  EXPECT_EQ(config, minimalConfig(config.id, "db"));
  // Absent options get no key, and neither do the empty createDirectories and initFiles. The other
  // empty lists and maps are written as [] and {}.
  EXPECT_EQ(encoded(config), R"({"id":")" + config.id +
                                 R"(","name":"db","image":"postgres","tag":"latest","environmentVariables":{},)"
                                 R"("environmentVariableMeta":{},"volumes":[],"exposedPorts":[],"dependsOn":[],)"
                                 R"("healthChecks":[]})");
}

TEST(ContainerConfig, MissingIdGivesAFreshOneOnEveryDecode) {
  const std::string json = R"({"name":"db","image":"postgres"})";
  const auto first = decoded<ContainerConfig>(json);
  const auto second = decoded<ContainerConfig>(json);
  // Two decodes of one text without an id never compare equal, so code that needs a stable
  // identity has to store the id after the first decode.
  EXPECT_NE(first.id, second.id);
  EXPECT_NE(first, second);
}

TEST(ContainerConfig, FullRecordEncodesEveryKeyInOrderAndRoundTrips) {
  auto config = minimalConfig("ID-1", "web");
  config.tag = "16";
  config.command = std::vector<std::string>{"serve", "--port", "80"};
  config.workingDirectory = "/srv";
  config.user = "1000:1000";
  // Given as B then A, yet expected as A then B in the text, so the output does not depend on the
  // order of insertion.
  config.environmentVariables = {{"B", "2"}, {"A", "1"}};
  config.environmentVariableMeta = {
      {"A", EnvironmentVariableMeta{"first", EnvironmentVariableCategory::required, EnvironmentVariableFormat::port,
                                    "network"}},
      {"B", EnvironmentVariableMeta{}}};
  config.volumes = {VolumeMount{"/host/data", "/data", true}};
  // The second port leaves both options empty, so its coded form must hold just containerPort and
  // protocol_.
  config.exposedPorts = {ExposedPort{80, 8080, ExposedPort::TransportProtocol::tcp, "Web"},
                         ExposedPort{53, std::nullopt, ExposedPort::TransportProtocol::udp, std::nullopt}};
  config.dependsOn = {"db"};
  config.healthChecks = {check("ping")};
  config.resources = ResourceLimits{1.5, 512};
  config.createDirectories = {"/data/cache"};
  config.initFiles = {InitFile{"init/setup.sql", "/docker-entrypoint-initdb.d/setup.sql"}};

  const std::string json = encoded(config);
  // The trailing underscore in protocol_ is part of the stored key. Renaming it would make
  // existing texts lose their protocol without an error, because unknown keys are ignored and tcp
  // is the default.
  EXPECT_EQ(json,
            R"({"id":"ID-1","name":"web","image":"postgres","tag":"16","command":["serve","--port","80"],)"
            R"("workingDirectory":"/srv","user":"1000:1000","environmentVariables":{"A":"1","B":"2"},)"
            R"("environmentVariableMeta":{"A":{"description":"first","category":"required","format":"port",)"
            R"("group":"network"},"B":{}},"volumes":[{"hostPath":"/host/data","containerPath":"/data",)"
            R"("readOnly":true}],"exposedPorts":[{"containerPort":80,"hostPort":8080,"protocol_":"tcp",)"
            R"("description":"Web"},{"containerPort":53,"protocol_":"udp"}],"dependsOn":["db"],)"
            R"("healthChecks":[{"type":"http","description":"ping","followRedirects":true,"intervalSeconds":30,)"
            R"("timeoutSeconds":10,"retries":3,"startPeriodSeconds":60}],"resources":{"cpuCores":1.5,)"
            R"("memoryMB":512},"createDirectories":["/data/cache"],"initFiles":[{"source":"init/setup.sql",)"
            R"("containerPath":"/docker-entrypoint-initdb.d/setup.sql"}]})");
  EXPECT_EQ(decoded<ContainerConfig>(json), config);
  // With sorted keys command comes first and createDirectories second, whereas the default order
  // starts with id. Forty characters reach just into the second key, which is enough to tell the
  // two orders apart.
  EXPECT_EQ(encodeJson(config, testing::kTestDates, {.sortedKeys = true}).substr(0, 40),
            R"({"command":["serve","--port","80"],"crea)");
}

TEST(ContainerConfig, RetiredHealthCheckBecomesTheFirstAndIsNotWrittenBack) {
  // The single healthCheck object is converted to a command check and put in front of the
  // healthChecks list, so the order is converted, A, B. Its position in the text does not matter:
  // here it comes last.
  const auto config = decoded<ContainerConfig>(
      R"({"id":"X","name":"db","image":"postgres","healthChecks":[{"type":"http","description":"A"},)"
      R"({"type":"http","description":"B"}],"healthCheck":{"command":["true"]}})");
  const HealthCheckConfig converted{HealthCheckType::command, "Container health check", std::nullopt, std::nullopt,
                                    true, std::vector<std::string>{"true"}, 30, 10, 3, 60};
  EXPECT_EQ(config.healthChecks, (std::vector<HealthCheckConfig>{converted, check("A"), check("B")}));
  EXPECT_EQ(config.allHealthChecks(), config.healthChecks);

  const std::string json = encoded(config);
  // The closing quote is part of the search; without it the text would also match "healthChecks",
  // which is written.
  EXPECT_EQ(json.find("\"healthCheck\""), std::string::npos);
  // The converted check is now an ordinary list entry, so decoding again gives three checks and
  // does not add it a second time.
  EXPECT_EQ(decoded<ContainerConfig>(json), config);

  // Null counts as absent, so the timeout falls back to 10, but a zero is a given value and
  // retries stays 0. Interval 5 and start period 1 are taken as they stand.
  const auto timed = decoded<ContainerConfig>(
      R"({"name":"db","image":"postgres","healthCheck":{"command":["a","b"],"intervalSeconds":5,"timeoutSeconds":null,)"
      R"("retries":0,"startPeriodSeconds":1}})");
  EXPECT_EQ(timed.healthChecks, (std::vector<HealthCheckConfig>{{HealthCheckType::command, "Container health check",
                                                                 std::nullopt, std::nullopt, true,
                                                                 std::vector<std::string>{"a", "b"}, 5, 10, 0, 1}}));
}

struct TagCase {
  // GoogleTest finds this through argument-dependent lookup and prints the case name instead of
  // the raw bytes of the struct.
  friend void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }
  // Also used as the test name suffix, so it must be unique within the suite and hold only letters
  // and digits.
  std::string name;
  std::string tagJson;  // the "tag" member, or empty for none
  std::string tag;
  std::string imageReference;
};

class ContainerConfigTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(ContainerConfigTag, GivesTagAndImageReference) {
  const auto& c = GetParam();
  // The tagJson text brings its own leading comma, so an empty one still leaves a valid object.
  const auto config =
      decoded<ContainerConfig>(R"({"name":"db","image":"postgres")" + c.tagJson + "}");
  EXPECT_EQ(config.tag, c.tag);
  EXPECT_EQ(config.imageReference(), c.imageReference);
}

// Absent and null both give "latest". An empty tag is kept as a given value, and the reference
// then ends in a bare colon.
INSTANTIATE_TEST_SUITE_P(Cases, ContainerConfigTag,
                         ::testing::Values(TagCase{"Missing", "", "latest", "postgres:latest"},
                                           TagCase{"Null", R"(,"tag":null)", "latest", "postgres:latest"},
                                           TagCase{"Empty", R"(,"tag":"")", "", "postgres:"},
                                           TagCase{"Given", R"(,"tag":"16")", "16", "postgres:16"}),
                         [](const auto& info) { return info.param.name; });

TEST(ContainerConfig, ImageReferenceJoinsWithoutLooking) {
  auto config = minimalConfig("X", "db");
  config.image = "postgres:16";
  // The tag is appended even when the image already holds one, so a caller must keep the tag out
  // of the image field.
  EXPECT_EQ(config.imageReference(), "postgres:16:latest");
}

TEST(ContainerConfig, EmptyDirectoriesAndInitFilesAreLeftOutButEmptyListsAreWritten) {
  const auto config = decoded<ContainerConfig>(
      R"({"id":"X","name":"db","image":"postgres","volumes":[],"dependsOn":[],"createDirectories":[],"initFiles":[]})");
  // Empty createDirectories and initFiles vanish from the text, so a reader cannot tell an empty
  // list from an absent key; both decode to empty.
  EXPECT_EQ(encoded(config),
            R"({"id":"X","name":"db","image":"postgres","tag":"latest","environmentVariables":{},)"
            R"("environmentVariableMeta":{},"volumes":[],"exposedPorts":[],"dependsOn":[],"healthChecks":[]})");
}

class ContainerConfigDecodeFailure : public ::testing::TestWithParam<DecodeFailureCase> {};

TEST_P(ContainerConfigDecodeFailure, FailsWithTheKeysError) {
  testing::expectDecodeFailure<ContainerConfig>(GetParam());
}

// The kinds follow one scheme. A missing key is keyNotFound at the enclosing object, null for a
// required key is valueNotFound, a wrong JSON type is typeMismatch, and text outside an
// enumeration is dataCorrupted, the last three at the key itself. Map keys join the path with a
// dot, as in "environmentVariableMeta.A.format", and list entries use an index. In the last case
// three keys are bad, and tag is reported although initFiles comes first in the text, because keys
// are read in a fixed order.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerConfigDecodeFailure,
    ::testing::Values(
        DecodeFailureCase{"MissingName", R"({"image":"postgres"})", DecodeErrorKind::keyNotFound, ""},
        DecodeFailureCase{"NullImage", R"({"name":"db","image":null})", DecodeErrorKind::valueNotFound, "image"},
        DecodeFailureCase{"NumberName", R"({"name":5,"image":"postgres"})", DecodeErrorKind::typeMismatch, "name"},
        DecodeFailureCase{"ListForEnvironment", R"({"name":"db","image":"p","environmentVariables":["A=1"]})",
                          DecodeErrorKind::typeMismatch, "environmentVariables"},
        DecodeFailureCase{"TextContainerPort", R"({"name":"db","image":"p","exposedPorts":[{"containerPort":"80"}]})",
                          DecodeErrorKind::typeMismatch, "exposedPorts[0].containerPort"},
        DecodeFailureCase{"UpperCaseProtocol",
                          R"({"name":"db","image":"p","exposedPorts":[{"containerPort":80,"protocol_":"TCP"}]})",
                          DecodeErrorKind::dataCorrupted, "exposedPorts[0].protocol_"},
        DecodeFailureCase{"UnknownProtocol",
                          R"({"name":"db","image":"p","exposedPorts":[{"containerPort":80,"protocol_":"sctp"}]})",
                          DecodeErrorKind::dataCorrupted, "exposedPorts[0].protocol_"},
        DecodeFailureCase{"NonBooleanReadOnly",
                          R"({"name":"db","image":"p","volumes":[{"hostPath":"/a","containerPath":"/b","readOnly":1}]})",
                          DecodeErrorKind::typeMismatch, "volumes[0].readOnly"},
        DecodeFailureCase{"MissingContainerPath", R"({"name":"db","image":"p","volumes":[{"hostPath":"/a"}]})",
                          DecodeErrorKind::keyNotFound, "volumes[0]"},
        DecodeFailureCase{"TextMemory", R"({"name":"db","image":"p","resources":{"memoryMB":"512"}})",
                          DecodeErrorKind::typeMismatch, "resources.memoryMB"},
        DecodeFailureCase{"CapitalisedCategory",
                          R"({"name":"db","image":"p","environmentVariableMeta":{"A":{"category":"Required"}}})",
                          DecodeErrorKind::dataCorrupted, "environmentVariableMeta.A.category"},
        DecodeFailureCase{"UnknownFormat",
                          R"({"name":"db","image":"p","environmentVariableMeta":{"A":{"format":"number"}}})",
                          DecodeErrorKind::dataCorrupted, "environmentVariableMeta.A.format"},
        DecodeFailureCase{"InitFileWithoutSource", R"({"name":"db","image":"p","initFiles":[{"containerPath":"/x"}]})",
                          DecodeErrorKind::keyNotFound, "initFiles[0]"},
        DecodeFailureCase{"RetiredHealthCheckWithoutCommand",
                          R"({"name":"db","image":"p","healthCheck":{"retries":1}})", DecodeErrorKind::keyNotFound,
                          "healthCheck"},
        DecodeFailureCase{"OneBadHealthCheckFailsTheList",
                          R"({"name":"db","image":"p","healthChecks":[{"type":"http","description":"a"},)"
                          R"({"type":"HTTP","description":"b"}]})",
                          DecodeErrorKind::dataCorrupted, "healthChecks[1].type"},
        DecodeFailureCase{"FirstBadKeyInTableOrder",
                          R"({"initFiles":5,"volumes":5,"image":"p","name":"db","tag":7})",
                          DecodeErrorKind::typeMismatch, "tag"}),
    testing::caseName);

struct PortCase {
  friend void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::string json;
  ExposedPort expected;
  // The text after decoding and encoding, which differs from json where a default is filled in or
  // a null or unknown key is dropped.
  std::string encoded;
  std::string portKey;
};

class ExposedPortCoding : public ::testing::TestWithParam<PortCase> {};

// Runs each text through decode, encode and portKey in turn, so one table row covers the value,
// its written form and its key.
TEST_P(ExposedPortCoding, DecodesEncodesAndKeys) {
  const auto& c = GetParam();
  const auto port = decoded<ExposedPort>(c.json);
  EXPECT_EQ(port, c.expected);
  EXPECT_EQ(encoded(port), c.encoded);
  EXPECT_EQ(port.portKey(), c.portKey);
}

// The widths match the fields of ExposedPort, which take values outside the port range, as the
// last case below needs.
ExposedPort port(std::int64_t containerPort, std::optional<std::int64_t> hostPort,
                 ExposedPort::TransportProtocol protocol, std::optional<std::string> description) {
  return ExposedPort{containerPort, hostPort, protocol, std::move(description)};
}

constexpr auto kTcp = ExposedPort::TransportProtocol::tcp;
constexpr auto kUdp = ExposedPort::TransportProtocol::udp;

// The key is the description whenever one is present, even an empty one; otherwise it is container
// port and protocol, as in "8080/tcp". The host port plays no part, so 5432 mapped to 15432 still
// has the key "Database". A key spelt "protocol" is ignored, and the port silently becomes tcp.
// Port numbers are not range checked: -1 and 70000 pass through decoding and encoding unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExposedPortCoding,
    ::testing::Values(
        PortCase{"ProtocolDefaultsToTcp", R"({"containerPort":8080})", port(8080, std::nullopt, kTcp, std::nullopt),
                 R"({"containerPort":8080,"protocol_":"tcp"})", "8080/tcp"},
        PortCase{"MisspeltProtocolKeyIgnored", R"({"containerPort":53,"protocol":"udp"})",
                 port(53, std::nullopt, kTcp, std::nullopt), R"({"containerPort":53,"protocol_":"tcp"})", "53/tcp"},
        PortCase{"UdpWithoutDescription", R"({"containerPort":5432,"protocol_":"udp","hostPort":null})",
                 port(5432, std::nullopt, kUdp, std::nullopt), R"({"containerPort":5432,"protocol_":"udp"})",
                 "5432/udp"},
        PortCase{"DescriptionIsTheKey", R"({"containerPort":5432,"hostPort":15432,"description":"Database"})",
                 port(5432, 15432, kTcp, std::string("Database")),
                 R"({"containerPort":5432,"hostPort":15432,"protocol_":"tcp","description":"Database"})", "Database"},
        PortCase{"EmptyDescriptionIsTheKey", R"({"containerPort":5432,"description":""})",
                 port(5432, std::nullopt, kTcp, std::string()),
                 R"({"containerPort":5432,"protocol_":"tcp","description":""})", ""},
        PortCase{"PortsAreNotValidated", R"({"containerPort":-1,"hostPort":70000})",
                 port(-1, 70000, kTcp, std::nullopt), R"({"containerPort":-1,"hostPort":70000,"protocol_":"tcp"})",
                 "-1/tcp"}),
    [](const auto& info) { return info.param.name; });

TEST(ExposedPort, EqualPortsHashAlike) {
  const ExposedPort a{80, 8080, ExposedPort::TransportProtocol::tcp, "Web"};
  const ExposedPort b = a;
  EXPECT_EQ(std::hash<ExposedPort>{}(a), std::hash<ExposedPort>{}(b));
  // Only inequality is checked for ports that differ in protocol, since different values may still
  // share a hash.
  EXPECT_NE(a, (ExposedPort{80, 8080, ExposedPort::TransportProtocol::udp, "Web"}));
}

TEST(TransportProtocol, RawValues) {
  EXPECT_EQ(fromRawValue<ExposedPort::TransportProtocol>("udp"), ExposedPort::TransportProtocol::udp);
  // Raw values match by exact case, and a miss is nullopt here; in a decoded port the same text
  // raises dataCorrupted.
  EXPECT_EQ(fromRawValue<ExposedPort::TransportProtocol>("UDP"), std::nullopt);
  EXPECT_EQ(rawValue(ExposedPort::TransportProtocol::tcp), "tcp");
}

TEST(VolumeMount, ReadOnlyDefaultsToFalseAndIsAlwaysWritten) {
  const auto volume = decoded<VolumeMount>(R"({"hostPath":"/a","containerPath":"/b"})");
  EXPECT_EQ(volume, (VolumeMount{"/a", "/b", false}));
  // A default of false is written out, unlike an absent option, so the written form always states
  // the access mode.
  EXPECT_EQ(encoded(volume), R"({"hostPath":"/a","containerPath":"/b","readOnly":false})");
}

TEST(EnvironmentVariableMeta, EmptyObjectRoundTrips) {
  const auto meta = decoded<EnvironmentVariableMeta>("{}");
  EXPECT_EQ(meta, EnvironmentVariableMeta{});
  // Each field is optional, so a meta without content shrinks to an empty object rather than to a
  // list of nulls.
  EXPECT_EQ(encoded(meta), "{}");
  EXPECT_EQ(decoded<EnvironmentVariableMeta>(R"({"category":"internal"})").category,
            EnvironmentVariableCategory::internal);
}

TEST(EnvironmentVariableEnumerations, RawValuesInOrder) {
  // The order of the enumeration is part of the check, so moving a category fails this test even
  // if its raw value stays the same.
  EXPECT_EQ(allCases<EnvironmentVariableCategory>(),
            (std::array{EnvironmentVariableCategory::required, EnvironmentVariableCategory::optional,
                        EnvironmentVariableCategory::advanced, EnvironmentVariableCategory::internal}));
  EXPECT_EQ(fromRawValue<EnvironmentVariableFormat>("url"), EnvironmentVariableFormat::url);
  EXPECT_EQ(fromRawValue<EnvironmentVariableFormat>("number"), std::nullopt);
  EXPECT_EQ(fromRawValue<EnvironmentVariableCategory>("Required"), std::nullopt);
}

TEST(ResourceLimits, AbsentLimitsAreLeftOut) {
  const auto limits = decoded<ResourceLimits>(R"({"cpuCores":1.5})");
  EXPECT_EQ(limits, (ResourceLimits{1.5, std::nullopt}));
  EXPECT_EQ(encoded(limits), R"({"cpuCores":1.5})");
  // An object without limits is written as {}, whereas a configuration whose resources are absent
  // has no such key.
  EXPECT_EQ(encoded(ResourceLimits{}), "{}");
}

TEST(ContainerConfigLevels, MatchDependenciesByNameNotId) {
  auto db = minimalConfig("db-id", "db");
  auto web = minimalConfig("web-id", "web");
  web.dependsOn = {"db"};
  auto byId = minimalConfig("other-id", "other");
  byId.dependsOn = {"web-id"};
  // Web is listed before db, yet db has to come out first: it depends on nothing, while web names
  // "db" in dependsOn. The levels thus follow the dependencies and not the order of the input.
  const auto levels = groupedByDependencyLevel(std::vector<ContainerConfig>{web, byId, db});
  EXPECT_EQ(levels, (std::vector<std::vector<ContainerConfig>>{{db}, {web}, {byId}}));
}

}  // namespace
}  // namespace mirn
