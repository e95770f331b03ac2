/*
 * Tests the JSON form of an app instance and of its nested port conflicts and install progress,
 * along with the values the instance derives from its fields. Most tests start from one bare
 * instance and one matching fragment of JSON, then add or change only what they are about. Encoded
 * text is compared as a whole string, so key order, defaults and left-out fields are all part of
 * the expectation. A last test covers which texts are acceptable as a URL.
 */
#include "models/app_instance.h"

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>

#include "coding_test_support.h"
#include "models/url_text.h"

namespace mirn {
namespace {

using namespace std::chrono_literals;
using testing::decoded;
using testing::DecodeFailureCase;
using testing::encoded;

// The same instant as createdAt in the JSON below, 09:30 UTC on 1 March 2025; change both
// together.
const Date kCreated = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 9h + 30min;

// Has no surrounding braces so that a test can append further keys before closing the object. A
// key appended a second time replaces the one here, which is how the failure cases below plant a
// bad state or createdAt.
const std::string kRequiredKeys =
    R"("id":"I-1","templateId":"nextcloud","name":"Cloud","createdAt":"2025-03-01T09:30:00Z",)"
    R"("state":"stopped","dataPath":"/data/apps/nextcloud-I-1")";

// Must stay in step with the required keys above: it holds their values plus the defaults that
// decoding fills in, such as version 1.0.0 and autoStart false.
AppInstance bareInstance() {
  return AppInstance{
      .id = "I-1",
      .templateId = "nextcloud",
      .templateVersion = "1.0.0",
      .name = "Cloud",
      .createdAt = kCreated,
      .state = InstanceState::stopped,
      .dataPath = "/data/apps/nextcloud-I-1",
      .containerStates = {},
      .webURL = std::nullopt,
      .autoStart = false,
      .portConflicts = {},
      .dismissedNoticeIds = {},
      .installProgress = std::nullopt,
      .resourceMetrics = std::nullopt,
  };
}

TEST(AppInstance, RequiredKeysAloneTakeDefaults) {
  EXPECT_EQ(decoded<AppInstance>("{" + kRequiredKeys + "}"), bareInstance());
  // An explicit null counts the same as a missing key for every optional field listed here.
  EXPECT_EQ(decoded<AppInstance>("{" + kRequiredKeys +
                                 R"(,"templateVersion":null,"containerStates":null,"webURL":null,"autoStart":null,)"
                                 R"("portConflicts":null,"dismissedNoticeIds":null,"installProgress":null})"),
            bareInstance());
}

TEST(AppInstance, EncodesKeysInFieldOrder) {
  // Fields without a value, such as webURL and installProgress, are left out entirely, while empty
  // maps and lists are still written.
  EXPECT_EQ(encoded(bareInstance()),
            R"({"id":"I-1","templateId":"nextcloud","templateVersion":"1.0.0","name":"Cloud",)"
            R"("createdAt":"2025-03-01T09:30:00Z","state":"stopped","dataPath":"/data/apps/nextcloud-I-1",)"
            R"("containerStates":{},"autoStart":false,"portConflicts":[],"dismissedNoticeIds":[]})");

  // Sets every field that the bare instance leaves at its default, apart from the template
  // version, so that one round trip covers them. The container states and notice ids are given out
  // of order, because the output is expected to be sorted: db before web, and Alpha, beta, zeta.
  auto full = bareInstance();
  full.state = InstanceState::running;
  full.containerStates = {{"web", ContainerState::running}, {"db", ContainerState::waiting}};
  full.webURL = "http://localhost:8080/";
  full.autoStart = true;
  full.portConflicts = {PortConflict{8080, "web", "Address in use", ExposedPort::TransportProtocol::udp}};
  full.dismissedNoticeIds = {"zeta", "Alpha", "beta"};
  full.installProgress = InstallProgress{InstallPhase::pullingImage, 0.25, "Pulling"};
  full.resourceMetrics = InstanceResourceMetrics{{}, kCreated};
  const std::string json = encoded(full);
  EXPECT_EQ(json,
            R"({"id":"I-1","templateId":"nextcloud","templateVersion":"1.0.0","name":"Cloud",)"
            R"("createdAt":"2025-03-01T09:30:00Z","state":"running","dataPath":"/data/apps/nextcloud-I-1",)"
            R"("containerStates":{"db":"waiting","web":"running"},"webURL":"http://localhost:8080/","autoStart":true,)"
            R"("portConflicts":[{"hostPort":8080,"containerName":"web","reason":"Address in use","protocol_":"udp"}],)"
            R"("dismissedNoticeIds":["Alpha","beta","zeta"],"installProgress":{"phase":"pullingImage",)"
            R"("progress":0.25,"message":"Pulling"},"resourceMetrics":{"containerMetrics":{},)"
            R"("timestamp":"2025-03-01T09:30:00Z"}})");

  // Metrics are written but never read back; everything else survives.
  auto expected = full;
  expected.resourceMetrics = std::nullopt;
  EXPECT_EQ(decoded<AppInstance>(json), expected);
}

class AppInstanceDecodeFailure : public ::testing::TestWithParam<DecodeFailureCase> {};

TEST_P(AppInstanceDecodeFailure, FailsWithTheKeysError) { testing::expectDecodeFailure<AppInstance>(GetParam()); }

// The last value of each case is the path at which the error is reported. A missing key is
// reported at the object that lacks it, so a missing dataPath gives an empty path and a missing
// message gives installProgress. A bad value is reported at its own key, with list positions in
// brackets, as in portConflicts[0].protocol_.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppInstanceDecodeFailure,
    ::testing::Values(
        DecodeFailureCase{"MissingDataPath",
                          R"({"id":"I","templateId":"t","name":"n","createdAt":"2025-03-01T09:30:00Z","state":"stopped"})",
                          DecodeErrorKind::keyNotFound, ""},
        DecodeFailureCase{"UnknownState", "{" + kRequiredKeys + R"(,"state":"Stopped"})",
                          DecodeErrorKind::dataCorrupted, "state"},
        DecodeFailureCase{"UnknownContainerState", "{" + kRequiredKeys + R"(,"containerStates":{"web":"paused"}})",
                          DecodeErrorKind::dataCorrupted, "containerStates.web"},
        DecodeFailureCase{"UnknownConflictProtocol",
                          "{" + kRequiredKeys +
                              R"(,"portConflicts":[{"hostPort":1,"containerName":"w","reason":"r","protocol_":"sctp"}]})",
                          DecodeErrorKind::dataCorrupted, "portConflicts[0].protocol_"},
        DecodeFailureCase{"ProgressWithoutMessage",
                          "{" + kRequiredKeys + R"(,"installProgress":{"phase":"failed","progress":1}})",
                          DecodeErrorKind::keyNotFound, "installProgress"},
        DecodeFailureCase{"UnknownPhase",
                          "{" + kRequiredKeys + R"(,"installProgress":{"phase":"done","progress":1,"message":""}})",
                          DecodeErrorKind::dataCorrupted, "installProgress.phase"},
        DecodeFailureCase{"WebUrlWithSpace", "{" + kRequiredKeys + R"(,"webURL":"http://local host/"})",
                          DecodeErrorKind::dataCorrupted, "webURL"},
        DecodeFailureCase{"EmptyWebUrl", "{" + kRequiredKeys + R"(,"webURL":""})", DecodeErrorKind::dataCorrupted,
                          "webURL"},
        DecodeFailureCase{"DateNotIso", "{" + kRequiredKeys + R"(,"createdAt":"yesterday"})",
                          DecodeErrorKind::dataCorrupted, "createdAt"}),
    testing::caseName);

TEST(AppInstance, MetricsInTheInputAreIgnored) {
  const auto instance = decoded<AppInstance>(
      "{" + kRequiredKeys + R"(,"resourceMetrics":{"containerMetrics":{},"timestamp":"2025-03-01T09:30:00Z"}})");
  EXPECT_EQ(instance.resourceMetrics, std::nullopt);
  // Not even read: a malformed one does not fail the instance.
  EXPECT_NO_THROW(decoded<AppInstance>("{" + kRequiredKeys + R"(,"resourceMetrics":"garbage"})"));
}

struct RunningCase {
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
  // raw bytes of the struct.
  friend void PrintTo(const RunningCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  InstanceState state;
  std::map<std::string, ContainerState> containers;
  bool fullyRunning;
  bool hasError;
};

class AppInstanceStatus : public ::testing::TestWithParam<RunningCase> {};

// The instance's own state is set as well, to show that it has no influence on either answer.
TEST_P(AppInstanceStatus, LooksOnlyAtContainers) {
  auto instance = bareInstance();
  instance.state = GetParam().state;
  instance.containerStates = GetParam().containers;
  EXPECT_EQ(instance.isFullyRunning(), GetParam().fullyRunning);
  EXPECT_EQ(instance.hasError(), GetParam().hasError);
}

// No containers means not fully running, though a plain check that all of them run would be true
// for an empty map. All of them must run, whereas a single container in error is enough for
// hasError. An instance in state error whose containers merely stopped reports no error.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppInstanceStatus,
    ::testing::Values(
        RunningCase{"NoContainers", InstanceState::running, {}, false, false},
        RunningCase{"AllRunning", InstanceState::running,
                    {{"web", ContainerState::running}, {"db", ContainerState::running}}, true, false},
        RunningCase{"OneWaiting", InstanceState::starting,
                    {{"web", ContainerState::running}, {"db", ContainerState::waiting}}, false, false},
        RunningCase{"InstanceErrorContainersStopped", InstanceState::error,
                    {{"web", ContainerState::stopped}, {"db", ContainerState::stopped}}, false, false},
        RunningCase{"OneContainerInError", InstanceState::running,
                    {{"web", ContainerState::running}, {"db", ContainerState::error}}, false, true}),
    [](const auto& info) { return info.param.name; });

TEST(AppInstance, DataDirectoryJoinsText) {
  auto instance = bareInstance();
  instance.dataPath = "/x/data";
  EXPECT_EQ(instance.dataDirectory("web"), "/x/data/web");
  // The parts are joined as text with a slash between them, so a trailing slash in dataPath is
  // kept and doubles. Joining with std::filesystem::path would give /x/data/web instead.
  instance.dataPath = "/x/data/";
  EXPECT_EQ(instance.dataDirectory("web"), "/x/data//web");
}

TEST(PortConflict, ProtocolDefaultsToTcpAndNamesTheId) {
  const auto conflict = decoded<PortConflict>(R"({"hostPort":8080,"containerName":"web","reason":"busy"})");
  EXPECT_EQ(conflict, (PortConflict{8080, "web", "busy", ExposedPort::TransportProtocol::tcp}));
  EXPECT_EQ(conflict.id(), "8080/tcp");
  // The id is made of host port and protocol, so conflicts over TCP and UDP on the same port stay
  // distinct.
  EXPECT_EQ((PortConflict{8080, "web", "busy", ExposedPort::TransportProtocol::udp}).id(), "8080/udp");
  // A protocol filled in by default is written out, so the text gains a key that the input did not
  // have.
  EXPECT_EQ(encoded(conflict), R"({"hostPort":8080,"containerName":"web","reason":"busy","protocol_":"tcp"})");
}

TEST(InstallProgress, AllKeysRequiredAndWrittenInOrder) {
  // 0.5 has an exact binary form, so both the text and the decoded value can be compared for
  // equality.
  const InstallProgress progress{InstallPhase::configuring, 0.5, "Configuring"};
  const std::string json = encoded(progress);
  EXPECT_EQ(json, R"({"phase":"configuring","progress":0.5,"message":"Configuring"})");
  EXPECT_EQ(decoded<InstallProgress>(json), progress);
  EXPECT_NE(progress, (InstallProgress{InstallPhase::configuring, 0.5, "Other"}));
}

TEST(UrlText, RefusesEmptySpacesAndControls) {
  for (const std::string good : {"http://localhost:8080/", "https://example.test/a?b=c#d", "mailto:x@y", "/relative"}) {
    EXPECT_TRUE(isAcceptableUrlText(good)) << good;
  }
  // Besides the empty text and the space, these hold a tab, a newline, DEL and U+0085, a control
  // character that takes two bytes in UTF-8. The last one needs its explicit length: nine
  // characters plus the NUL make 10, and without the length the string would end before the NUL
  // and be an acceptable URL.
  for (const std::string& bad : {std::string(""), std::string("http://a b/"), std::string("http://a\tb/"),
                                std::string("http://a/\n"), std::string("http://a/\x7f"), std::string("http://a/\xc2\x85"),
                                std::string("http://a/\0", 10)}) {
    EXPECT_FALSE(isAcceptableUrlText(bad)) << bad;
  }
}

}  // namespace
}  // namespace mirn
