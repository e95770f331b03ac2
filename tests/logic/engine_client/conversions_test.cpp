/*
 * Pins how the program's own types turn into wire messages and back. Most tests send a value
 * through toProto and fromProto and expect an equal one; the others set wire fields by hand to
 * show what unknown, missing or out-of-range input reads as, or look at the message to show what
 * is left out. Two builders, sampleInstance() and fullManifest(), supply filled values that
 * several tests share, so a change to either reaches all of those. The manifest rules run as
 * tables of edit and check pairs, one table for each direction.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>

#include "logic/conversions/catalog_conversions.h"
#include "logic/conversions/container_conversions.h"
#include "logic/conversions/instance_conversions.h"
#include "logic/conversions/scalar_conversions.h"
#include "logic/conversions/settings_conversions.h"
#include "logic/conversions/state_conversions.h"
#include "logic/conversions/stream_conversions.h"
#include "platform/raw_enum.h"

namespace mirn {
namespace {

namespace v1 = wire::v1;

// The cases come from allCases, so an enum case it lists without a mapping of its own fails here:
// it would read back as the fallback. Protocols travel as text, which is why their reader has a
// separate name.
TEST(Conversions, EveryEnumCaseRoundTrips) {
  for (const auto state : allCases<InstanceState>()) EXPECT_EQ(fromProto(toProto(state)), state);
  for (const auto state : allCases<ContainerState>()) EXPECT_EQ(fromProto(toProto(state)), state);
  for (const auto phase : allCases<InstallPhase>()) EXPECT_EQ(fromProto(toProto(phase)), phase);
  for (const auto protocol : allCases<ExposedPort::TransportProtocol>()) {
    EXPECT_EQ(transportProtocolFromProto(toProto(protocol)), protocol);
  }
}

// A round trip still passes when both directions share the same wrong number, so some numbers are
// fixed here against the wire itself. Changing one would break peers that already use it.
TEST(Conversions, WireNumbers) {
  EXPECT_EQ(toProto(InstanceState::installing), v1::INSTANCE_STATE_INSTALLING);
  EXPECT_EQ(toProto(InstanceState::removing), v1::INSTANCE_STATE_REMOVING);
  EXPECT_EQ(toProto(ContainerState::waiting), 8);
  EXPECT_EQ(toProto(ContainerState::running), 4);
  EXPECT_EQ(fromProto(static_cast<v1::ContainerState>(8)), ContainerState::waiting);
  EXPECT_EQ(toProto(InstallPhase::pullingImage), 1);
  EXPECT_EQ(toProto(InstallPhase::cancelling), 7);
}

// An enum field of a message can hold numbers that the reader has no name for, so each reader
// needs an answer for them.
TEST(Conversions, UnspecifiedAndUnknownValuesReadAsTheFallback) {
  for (const int value : {0, 8, 42, -1}) {
    EXPECT_EQ(fromProto(static_cast<v1::InstanceState>(value)), InstanceState::stopped) << value;
    EXPECT_EQ(fromProto(static_cast<v1::InstallPhase>(value)), InstallPhase::failed) << value;
  }
  // 8 is missing from this list because it is a real container state, `waiting`, while the two
  // enums above have no case for it.
  for (const int value : {0, 9, 42}) {
    EXPECT_EQ(fromProto(static_cast<v1::ContainerState>(value)), ContainerState::stopped) << value;
  }
}

// The comparison is case-sensitive, and whatever is not "udp" becomes tcp, even a protocol such as
// "sctp" that is neither.
TEST(Conversions, OnlyExactlyUdpIsUdp) {
  EXPECT_EQ(transportProtocolFromProto("udp"), ExposedPort::TransportProtocol::udp);
  for (const char* text : {"tcp", "", "UDP", "sctp"}) {
    EXPECT_EQ(transportProtocolFromProto(text), ExposedPort::TransportProtocol::tcp) << text;
  }
}

TEST(Conversions, TimesAreSecondsWithTheirFraction) {
  EXPECT_EQ(fromProtoTime(1.5), Date(std::chrono::milliseconds(1500)));
  EXPECT_EQ(toProtoTime(Date(std::chrono::milliseconds(1500))), 1.5);
  // Cut to microseconds because a double cannot carry more for today's dates: near 1.7e9 seconds
  // its neighbours lie about 0.24 microseconds apart. Whole microseconds survive the trip, while a
  // clock's nanoseconds would make this comparison fail.
  const Date now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  EXPECT_EQ(fromProtoTime(toProtoTime(now)), now);
}

// A peer's time that no Date holds never turns into some other time.
TEST(Conversions, TimesBeyondADateAreClampedAndNaNIsTheEpoch) {
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    Date expected;
  };
  // A Date ends shortly after 9223372036 seconds, so 9.3e9 is barely outside and 1e300 far
  // outside. Casting such a double to an integer count is undefined behaviour, so the limits have
  // to be tested on the double. NaN compares false with any limit and needs a test of its own.
  for (const Case c : {Case{1e12, Date::max()}, Case{1e300, Date::max()}, Case{infinity, Date::max()},
                       Case{9.3e9, Date::max()}, Case{-1e12, Date::min()}, Case{-1e300, Date::min()},
                       Case{-infinity, Date::min()}, Case{-9.3e9, Date::min()},
                       Case{std::numeric_limits<double>::quiet_NaN(), Date{}}}) {
    EXPECT_EQ(fromProtoTime(c.seconds), c.expected) << c.seconds;
  }
  // Times near the ends: the last whole second reads as itself, and the
  // ends themselves, whose microsecond lies just outside, stay at the ends.
  EXPECT_EQ(fromProtoTime(9223372036.0), Date(std::chrono::seconds(9223372036)));
  // Date::max() is 9223372036.854775807 seconds, and the nearest double is about
  // 9223372036.8547764. That rounds to microsecond 854776, past the end, so only the clamp brings
  // it back.
  EXPECT_EQ(fromProtoTime(toProtoTime(Date::max())), Date::max());
  EXPECT_EQ(fromProtoTime(toProtoTime(Date::min())), Date::min());
}

// 2^40 cut down to its low 32 bits would be 0, a believable but wrong number; clamping gives the
// nearest limit instead. The last two checks show that the port and memory fields go through the
// same rule.
TEST(Conversions, Int32FieldsAreClamped) {
  constexpr std::int64_t big = std::int64_t{1} << 40;
  EXPECT_EQ(toProtoInt32(big), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(toProtoInt32(-big), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(toProtoInt32(-5), -5);
  EXPECT_EQ(toProto(ResolvedPort{.containerName = "web", .containerPort = big, .hostPort = big}).host_port(),
            std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(toProto(ResolvedResourceLimits{.containerName = "db", .memoryMB = big}).memory_mb(),
            std::numeric_limits<std::int32_t>::max());
}

// The enum values differ from the readers' fallbacks: running rather than stopped, configuring
// rather than failed, udp rather than tcp. A field lost on the way therefore shows up as a
// difference. The creation time ends in a quarter of a second, which a double holds exactly. Keep
// both properties when changing a value, since several tests compare the whole instance.
AppInstance sampleInstance() {
  return AppInstance{
      .id = "a1",
      .templateId = "paperless",
      .templateVersion = "2.0.0",
      .name = "Docs",
      .createdAt = Date(std::chrono::milliseconds(1700000000250)),
      .state = InstanceState::running,
      .dataPath = "/data/a1",
      .containerStates = {{"web", ContainerState::waiting}, {"db", ContainerState::running}},
      .webURL = "http://localhost:8080",
      .autoStart = true,
      .portConflicts = {PortConflict{
          .hostPort = 53, .containerName = "dns", .reason = "in use", .protocol_ = ExposedPort::TransportProtocol::udp}},
      .dismissedNoticeIds = {"n1", "n2"},
      .installProgress = InstallProgress{.phase = InstallPhase::configuring, .progress = 0.5, .message = ""},
      .resourceMetrics = InstanceResourceMetrics{
          .containerMetrics = {{"web", ResourceMetrics{.cpuUsagePercent = 12.5,
                                                       .memoryUsageBytes = 1 << 20,
                                                       .memoryLimitBytes = 0,
                                                       .timestamp = Date(std::chrono::seconds(10))}}},
          .timestamp = Date(std::chrono::seconds(11))},
  };
}

TEST(Conversions, InstanceRoundTrips) {
  const AppInstance instance = sampleInstance();
  EXPECT_EQ(fromProto(toProto(instance)), instance);
  // The second half covers the optional parts: an unset one must stay absent in the message, and
  // not become an empty text or an empty submessage that would read back as present.
  AppInstance bare = instance;
  bare.webURL.reset();
  bare.installProgress.reset();
  bare.resourceMetrics.reset();
  const v1::AppInstance message = toProto(bare);
  EXPECT_FALSE(message.has_web_url());
  EXPECT_FALSE(message.has_install_progress());
  EXPECT_EQ(fromProto(message), bare);
}

// The message is built up step by step, and each check reads it afresh. An address that is
// missing, empty or not a URL reads as none. The repeated field may name a notice twice, but the
// set it is read into keeps one.
TEST(Conversions, InstanceReadingRules) {
  v1::AppInstance message;
  EXPECT_EQ(fromProto(message).webURL, std::nullopt);
  message.set_web_url("");
  EXPECT_EQ(fromProto(message).webURL, std::nullopt);
  message.set_web_url("not a url");
  EXPECT_EQ(fromProto(message).webURL, std::nullopt);
  message.add_dismissed_notice_ids("n1");
  message.add_dismissed_notice_ids("n1");
  EXPECT_EQ(fromProto(message).dismissedNoticeIds, std::set<std::string>{"n1"});
  message.set_created_at(1.5);
  EXPECT_EQ(fromProto(message).createdAt, Date(std::chrono::milliseconds(1500)));
  // Merely touching the submessage makes it present, with each field at its default. That is
  // enough for a progress to be read, and its phase number 0 falls back to failed.
  message.mutable_install_progress();
  ASSERT_TRUE(fromProto(message).installProgress);
  EXPECT_EQ(fromProto(message).installProgress->message, "");
  EXPECT_EQ(fromProto(message).installProgress->phase, InstallPhase::failed);
}

// Phase 99 has no name and reads as failed. The instance depends on the submessage being present:
// before it is set the update has none, and no empty instance is made up.
TEST(Conversions, InstallUpdateCarriesTheInstanceOnlyWhenPresent) {
  v1::InstallInstanceUpdate update;
  update.set_instance_id("ID");
  update.set_phase(static_cast<v1::InstallPhase>(99));
  EXPECT_EQ(fromProto(update),
            (InstallProgressUpdate{.instanceId = "ID", .phase = InstallPhase::failed, .progress = 0, .message = "",
                                   .instance = std::nullopt}));
  *update.mutable_instance() = toProto(sampleInstance());
  EXPECT_EQ(fromProto(update).instance, sampleInstance());
}

TEST(Conversions, PortDescriptions) {
  ExposedPort exposed{.containerPort = 80, .hostPort = std::nullopt,
                      .protocol_ = ExposedPort::TransportProtocol::tcp, .description = ""};
  // An empty description is written as a present field but read back as none, so an ExposedPort
  // with "" does not survive a round trip unchanged. That is why only single fields are compared
  // here.
  const v1::ExposedPort exposedMessage = toProto(exposed);
  EXPECT_TRUE(exposedMessage.has_description());
  EXPECT_FALSE(exposedMessage.has_host_port());
  EXPECT_EQ(fromProto(exposedMessage).description, std::nullopt);
  // Port 0 is a value of its own and must not be mistaken for an absent port.
  exposed.hostPort = 0;
  EXPECT_EQ(fromProto(toProto(exposed)).hostPort, 0);

  // Unlike ExposedPort above, a ResolvedPort keeps its empty description, so "" and none remain
  // two different values across the trip.
  const ResolvedPort resolved{.containerName = "web", .containerPort = 80, .hostPort = 8080,
                              .protocol_ = ExposedPort::TransportProtocol::udp, .description = "",
                              .isOverridden = true};
  EXPECT_EQ(fromProto(toProto(resolved)), resolved);
  ResolvedPort bare = resolved;
  bare.hostPort.reset();
  bare.description.reset();
  EXPECT_EQ(fromProto(toProto(bare)), bare);
}

// The variable has all three set, so the test would notice if one of them came through. The
// expected value is the same variable with just those three cleared; the remaining fields, the
// flags included, must return unchanged.
TEST(Conversions, EnvironmentVariablesLeaveCategoryFormatAndGroupBehind) {
  const ResolvedEnvironmentVariable variable{
      .containerName = "web", .name = "MODE", .value = "fast", .templateDefault = "slow",
      .description = "Speed", .category = EnvironmentVariableCategory{}, .format = EnvironmentVariableFormat{},
      .group = "g", .isOverridden = true, .isCustom = false, .isRemoved = true};
  const v1::EnvironmentVariable message = toProto(variable);
  EXPECT_FALSE(message.has_category());
  EXPECT_FALSE(message.has_format());
  ResolvedEnvironmentVariable expected = variable;
  expected.category.reset();
  expected.format.reset();
  expected.group.reset();
  EXPECT_EQ(fromProto(message), expected);
}

TEST(Conversions, ContainerParts) {
  // The size of 2^40 bytes must come back whole, so this field may not go through the 32-bit clamp
  // that ports and memory limits use.
  const ImageInfo image{.reference = "nginx:1", .digest = "sha256:ab", .sizeBytes = std::int64_t{1} << 40,
                        .pulledAt = Date(std::chrono::seconds(5))};
  EXPECT_EQ(fromProto(toProto(image)), image);
  const VolumeMount volume{.hostPath = "/h", .containerPath = "/c", .readOnly = true};
  EXPECT_EQ(fromProto(toProto(volume)), volume);
  // The empty limits check that two unset values stay unset and do not come back as zero.
  for (const ResourceLimits& limits : {ResourceLimits{}, ResourceLimits{.cpuCores = 1.5, .memoryMB = 512}}) {
    EXPECT_EQ(fromProto(toProto(limits)), limits);
  }
  const ResolvedResourceLimits entry{.containerName = "db", .memoryMB = 256, .templateDefaultMemoryMB = 128,
                                     .isOverridden = true};
  EXPECT_EQ(fromProto(toProto(entry)), entry);
}

// Only the four timings are set on the wire. The reader fills in the rest: the type is always
// command, the description is a fixed text, redirects are followed, and path and expected status
// stay unset. The command itself comes out empty.
TEST(Conversions, WireHealthCheckIsACommandCheck) {
  v1::HealthCheck check;
  check.set_interval_seconds(5);
  check.set_timeout_seconds(2);
  check.set_retries(3);
  check.set_start_period_seconds(9);
  const HealthCheckConfig config = fromProto(check);
  EXPECT_EQ(config.type, HealthCheckType::command);
  EXPECT_EQ(config.description, "Container health check");
  EXPECT_TRUE(config.followRedirects);
  EXPECT_EQ(config.command, std::vector<std::string>{});
  EXPECT_EQ(config.path, std::nullopt);
  EXPECT_EQ(config.expectedStatus, std::nullopt);
  // The four numbers differ from each other, so two swapped fields cannot pass.
  EXPECT_EQ(std::tuple(config.intervalSeconds, config.timeoutSeconds, config.retries, config.startPeriodSeconds),
            std::tuple(5, 2, 3, 9));
}

// One row of the table: `edit` changes the wire message, and `check` looks at what was read from
// it. Both are plain function pointers, so the lambdas in the table must not capture anything.
struct ManifestCase {
  const char* name;
  void (*edit)(wire::catalog_v1::CatalogManifest&);
  void (*check)(const AppManifest&);
};

class ManifestConversion : public ::testing::TestWithParam<ManifestCase> {};

// The id and the latest version are set before the edit, so each row starts from the same small
// message and states only what it is about.
TEST_P(ManifestConversion, Reads) {
  wire::catalog_v1::CatalogManifest manifest;
  manifest.set_id("paperless");
  manifest.set_latest_version("2.0.0");
  GetParam().edit(manifest);
  GetParam().check(fromProto(manifest));
}

// Category names must match exactly: "Media" is found, while "media" and an empty text both become
// utilities. For the web port and scheme, presence counts: port 0 and scheme "" are kept as
// values, and only an unset field reads as none.
INSTANTIATE_TEST_SUITE_P(
    Manifests, ManifestConversion,
    ::testing::Values(
        ManifestCase{"ExactCategory", [](auto& m) { m.set_category("Media"); },
                     [](const AppManifest& a) { EXPECT_EQ(a.category, AppCategory::media); }},
        ManifestCase{"LowerCaseCategory", [](auto& m) { m.set_category("media"); },
                     [](const AppManifest& a) { EXPECT_EQ(a.category, AppCategory::utilities); }},
        ManifestCase{"EmptyCategory", [](auto&) {},
                     [](const AppManifest& a) { EXPECT_EQ(a.category, AppCategory::utilities); }},
        ManifestCase{"WebPortZero", [](auto& m) { m.set_web_port(0); },
                     [](const AppManifest& a) { EXPECT_EQ(a.webPort, 0); }},
        ManifestCase{"NoWebPort", [](auto&) {},
                     [](const AppManifest& a) {
                       EXPECT_EQ(a.webPort, std::nullopt);
                       EXPECT_EQ(a.webScheme, std::nullopt);
                       // The manifest's version is taken from the `latest_version` that the test
                       // body sets for each row.
                       EXPECT_EQ(a.version, "2.0.0");
                     }},
        ManifestCase{"EmptyWebScheme", [](auto& m) { m.set_web_scheme(""); },
                     [](const AppManifest& a) { EXPECT_EQ(a.webScheme, ""); }},
        ManifestCase{"Links",
                     [](auto& m) {
                       // "GitHub" is not a known link type, so this link is kept but read as a
                       // website. The second link has a type and no URL and is dropped. The third
                       // therefore ends up at index 1 of the result.
                       auto* first = m.add_links();
                       first->set_url("https://github.com/x");
                       first->set_type("GitHub");
                       m.add_links()->set_type("github");
                       auto* third = m.add_links();
                       third->set_url("https://docs.example");
                       third->set_type("documentation");
                     },
                     [](const AppManifest& a) {
                       // ASSERT stops here on a wrong count, before the lines below index past the
                       // end.
                       ASSERT_EQ(a.links.size(), 2u);
                       EXPECT_EQ(a.links[0].type, LinkType::website);
                       EXPECT_EQ(a.links[0].label, std::nullopt);
                       EXPECT_EQ(a.links[1].url, "https://docs.example");
                       EXPECT_EQ(a.links[1].type, LinkType::documentation);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// Filled so that a round trip can be exact. The link labels stay unset because the wire does not
// carry them, and the category and link types are not the ones that unknown texts fall back to.
// Callers that need something else edit their own copy.
AppManifest fullManifest() {
  return AppManifest{
      .id = "paperless",
      .name = "Paperless",
      .tagline = "Documents",
      .description = "Keeps documents",
      .icon = "paperless.svg",
      .category = AppCategory::documents,
      .tags = {"pdf", "ocr"},
      .features = {"Search"},
      .screenshots = {"one.png", "two.png"},
      .links = {AppLink{.url = "https://code.example/p", .type = LinkType::sourceCode, .label = std::nullopt},
                AppLink{.url = "https://docs.example", .type = LinkType::documentation, .label = std::nullopt}},
      .webPort = 8000,
      .webScheme = "https",
      .webPath = "/login",
      .version = "2.1.0",
  };
}

// The texts are checked as well as the round trip, because they are what a peer sees: the category
// is capitalised, the link type is in camel case, and the version goes out as `latest_version`.
TEST(Conversions, ManifestRoundTrips) {
  const AppManifest manifest = fullManifest();
  const wire::catalog_v1::CatalogManifest message = toProto(manifest);
  EXPECT_EQ(message.category(), "Documents");
  EXPECT_EQ(message.links(0).type(), "sourceCode");
  EXPECT_EQ(message.links(0).url(), "https://code.example/p");
  EXPECT_EQ(message.latest_version(), "2.1.0");
  EXPECT_EQ(fromProto(message), manifest);
}

// The counterpart of ManifestCase for the other direction: `edit` changes the program's manifest,
// and `check` looks at the message written from it.
struct ManifestToWireCase {
  const char* name;
  void (*edit)(AppManifest&);
  void (*check)(const wire::catalog_v1::CatalogManifest&);
};

class ManifestToWire : public ::testing::TestWithParam<ManifestToWireCase> {};

// Each row edits a fresh fullManifest(), so what one row clears or changes is not seen by the
// next.
TEST_P(ManifestToWire, Writes) {
  AppManifest manifest = fullManifest();
  GetParam().edit(manifest);
  GetParam().check(toProto(manifest));
}

// A web port outside 32 bits is left out altogether, unlike the clamped ports of ResolvedPort:
// 2147483647 is still sent, while 2147483648 and -2147483649, one step past either end, leave the
// field unset. An unset port, scheme or path is absent from the message, but 0 and "" are sent as
// present fields.
INSTANTIATE_TEST_SUITE_P(
    Manifests, ManifestToWire,
    ::testing::Values(
        ManifestToWireCase{"NoWebPortSchemeOrPath",
                           [](AppManifest& m) {
                             m.webPort.reset();
                             m.webScheme.reset();
                             m.webPath.reset();
                           },
                           [](const wire::catalog_v1::CatalogManifest& w) {
                             EXPECT_FALSE(w.has_web_port());
                             EXPECT_FALSE(w.has_web_scheme());
                             EXPECT_FALSE(w.has_web_path());
                           }},
        ManifestToWireCase{"WebPortZeroAndEmptyTextsArePresent",
                           [](AppManifest& m) {
                             m.webPort = 0;
                             m.webScheme = "";
                             m.webPath = "";
                           },
                           [](const wire::catalog_v1::CatalogManifest& w) {
                             EXPECT_TRUE(w.has_web_port());
                             EXPECT_EQ(w.web_port(), 0);
                             EXPECT_TRUE(w.has_web_scheme());
                             EXPECT_TRUE(w.has_web_path());
                           }},
        ManifestToWireCase{"WebPortAtTheInt32Limit", [](AppManifest& m) { m.webPort = 2147483647; },
                           [](const wire::catalog_v1::CatalogManifest& w) {
                             EXPECT_EQ(w.web_port(), 2147483647);
                           }},
        ManifestToWireCase{"WebPortBeyondInt32IsLeftOut", [](AppManifest& m) { m.webPort = 2147483648; },
                           [](const wire::catalog_v1::CatalogManifest& w) { EXPECT_FALSE(w.has_web_port()); }},
        ManifestToWireCase{"WebPortBelowInt32IsLeftOut", [](AppManifest& m) { m.webPort = -2147483649LL; },
                           [](const wire::catalog_v1::CatalogManifest& w) { EXPECT_FALSE(w.has_web_port()); }},
        ManifestToWireCase{"LinkLabelIsNotSent", [](AppManifest& m) { m.links[0].label = "Source"; },
                           [](const wire::catalog_v1::CatalogManifest& w) {
                             ASSERT_EQ(w.links_size(), 2);
                             // Comparing the serialized bytes with those of the unlabelled link
                             // covers the whole submessage, so the label cannot slip out through
                             // some other field either.
                             EXPECT_EQ(w.links(0).SerializeAsString(), toProto(fullManifest()).links(0).SerializeAsString());
                           }}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs once without an instance and once with one. The presence flag is checked on the message
// itself, since a reader that drops empty instances could hide a writer that sends them.
TEST(Conversions, InstallUpdateRoundTrips) {
  for (const auto& instance : {std::optional<AppInstance>(), std::optional(sampleInstance())}) {
    const InstallProgressUpdate update{.instanceId = "0A1B", .phase = InstallPhase::completed, .progress = 1.0,
                                       .message = "done", .instance = instance};
    const v1::InstallInstanceUpdate message = toProto(update);
    EXPECT_EQ(message.has_instance(), instance.has_value());
    EXPECT_EQ(fromProto(message), update);
  }
}

// Protobuf text fields must hold valid UTF-8, and the byte 0xFF never occurs in it. The writer
// puts U+FFFD in its place and keeps the text around it, so an error message with a stray byte can
// still be sent. In the literal, the space after `\xff` matters: a hex digit there would become
// part of the escape.
TEST(Conversions, OutgoingMessageTextsAreValidUtf8) {
  const InstallProgressUpdate update{.instanceId = "I", .phase = InstallPhase::failed, .progress = 0,
                                     .message = "bad \xff byte", .instance = std::nullopt};
  EXPECT_EQ(toProto(update).message(), "bad \uFFFD byte");
  const InstanceStateUpdate state{.instance = sampleInstance(), .eventType = "instance_error",
                                  .message = std::string("bad \xff byte")};
  EXPECT_EQ(toProto(state).message(), "bad \uFFFD byte");
}

// An empty message is still a message: only nullopt leaves the field unset. The instance is read
// back through its own converter, as the update is checked here in the outgoing direction only.
TEST(Conversions, InstanceStateUpdateCarriesTheMessageOnlyWhenPresent) {
  InstanceStateUpdate update{.instance = sampleInstance(), .eventType = "instance_started", .message = std::nullopt};
  v1::InstanceStateUpdate message = toProto(update);
  EXPECT_EQ(fromProto(message.instance()), update.instance);
  EXPECT_EQ(message.event_type(), "instance_started");
  EXPECT_FALSE(message.has_message());
  update.message = "";
  message = toProto(update);
  EXPECT_TRUE(message.has_message());
  EXPECT_EQ(message.message(), "");
}

// Covers the empty snapshot too. The order names "b2", for which there is no instance, and must
// come back as it was, without being trimmed to the instances sent. The event type is an argument
// of toProto and not part of the snapshot, so it is checked on the message alone.
TEST(Conversions, AllInstancesSnapshotRoundTrips) {
  for (const AllInstancesSnapshot& snapshot :
       {AllInstancesSnapshot{}, AllInstancesSnapshot{.instances = {sampleInstance()},
                                                     .instanceOrder = {"a1", "b2"},
                                                     .orderVersion = 7}}) {
    const v1::AllInstancesStateUpdate message = toProto(snapshot, "initial_state");
    EXPECT_EQ(message.event_type(), "initial_state");
    EXPECT_FALSE(message.has_changed_instance_id());
    EXPECT_EQ(fromProto(message), snapshot);
  }
}

TEST(Conversions, ConfigurationChangeTypesTravelAsTheirRawValues) {
  // The texts are written out by hand because they differ from the case names, as in
  // "environment_variables". A new change type has to be added to this map, or it goes untested.
  const std::map<ConfigurationChangeEvent::ChangeType, std::string> texts = {
      {ConfigurationChangeEvent::ChangeType::ports, "ports"},
      {ConfigurationChangeEvent::ChangeType::environmentVariables, "environment_variables"},
      {ConfigurationChangeEvent::ChangeType::resources, "resources"},
  };
  for (const auto& [changeType, text] : texts) {
    const ConfigurationChangeEvent event{.instanceId = "a1", .changeType = changeType};
    const v1::ConfigurationChangeEvent message = toProto(event);
    EXPECT_EQ(message.configuration_type(), text);
    EXPECT_EQ(message.instance_id(), "a1");
    EXPECT_EQ(fromProto(message), event);
  }
  // The match is case-sensitive, and there is no fallback type: "Ports" makes the whole event read
  // as none.
  v1::ConfigurationChangeEvent unknown;
  unknown.set_configuration_type("Ports");
  EXPECT_EQ(fromProto(unknown), std::nullopt);
}

}  // namespace
}  // namespace mirn
