// Pulls from a registry that misbehaves on purpose: each row ends with a
// clear error (or the pull working) within its time limit and at a bounded
// cost, records nothing when it fails, and a healthy image still pulls from
// the same registry afterwards, as does the row's own once the registry
// answers well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/json_coding.h"
#include "registry/hostile_registry.h"
#include "registry/test_registry.h"
#include "runtime/errors.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/oci_image_store.h"
#include "runtime/linux/sha256.h"

namespace mirn::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::HostileConnection;
using testing::HttpRequest;

// Short limits, so that a row ends in seconds rather than minutes.
constexpr TransferLimits kLimits{.floorBytesPerSecond = 1024,
                                 .floorWindow = std::chrono::seconds(2),
                                 .smallAnswerTime = std::chrono::seconds(3)};

struct Image {
  std::string layer;
  std::string config = writeJson(Json{{"architecture", Platform::host().architecture}, {"os", "linux"}});
  std::string manifest;

  explicit Image(std::string layerBytes, std::size_t manifestPadding = 0) : layer(std::move(layerBytes)) {
    manifest = writeJson(Json{
        {"schemaVersion", 2},
        {"mediaType", media_types::ociManifest},
        {"config", {{"mediaType", media_types::ociConfig}, {"digest", Sha256::of(config)}, {"size", config.size()}}},
        {"layers", Json::array({{{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
                                 {"digest", Sha256::of(layer)},
                                 {"size", layer.size()}}})}});
    manifest += std::string(manifestPadding, ' ');
  }
};

// An index whose one entry, for this machine, names `image`'s manifest and
// declares `entryType` for it.
std::string indexOf(const Image& image, std::string_view entryType) {
  return writeJson(Json{{"schemaVersion", 2},
                        {"mediaType", media_types::ociIndex},
                        {"manifests", Json::array({{{"mediaType", entryType},
                                                    {"digest", Sha256::of(image.manifest)},
                                                    {"size", image.manifest.size()},
                                                    {"platform",
                                                     {{"architecture", Platform::host().architecture},
                                                      {"os", "linux"}}}}})}});
}

// The process's peak resident size since the last resetPeakResidentSize, in KiB.
std::size_t peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

void resetPeakResidentSize() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The repository of a /v2/<repository>/(manifests|blobs)/... target.
std::string repositoryOf(const std::string& target) {
  const auto start = std::string("/v2/").size();
  auto kind = target.find("/manifests/");
  if (kind == std::string::npos) kind = target.find("/blobs/");
  return kind == std::string::npos ? "" : target.substr(start, kind - start);
}

struct Row {
  std::string name;
  std::string repository;  // or a whole reference after the host when `asWritten`
  std::string errorPart;   // empty: the pull works
  // What the row's pull takes on a quiet machine, and its bound: the fault
  // the time shows is a pull that never ends, so the bound stands at least
  // ten times above.
  std::chrono::milliseconds takes;
  std::chrono::seconds within;
  std::optional<std::chrono::milliseconds> stopAfter;
  bool asWritten = false;
};
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class HostileRegistryTest : public ::testing::TestWithParam<Row> {};

// What a stop takes to end a pull on a quiet machine, and its bound: a stop
// that never ends the pull is the fault.
constexpr auto kStopTakes = 10ms;
constexpr auto kStopWithin = 1s;

long long millisecondsOf(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

TEST_P(HostileRegistryTest, EndsClearlyInTimeAndLeavesPullsWorking) {
  testing::clearProxyEnvironment();
  const Row& row = GetParam();
  const Image healthy(std::string(1000, 'h'));
  const Image big(std::string(1024 * 1024, 'b'));
  const Image padded(std::string(100, 'p'), 20 * 1024);
  // Larger than the small-answer bound, so no overall time limit ends its transfer.
  const Image large(std::string(5 * 1024 * 1024, 'l'));
  // Its entry for this machine declares an index but names a plain manifest.
  const std::string lyingIndex = indexOf(healthy, media_types::ociIndex);
  const std::string escapes = writeJson(Json{
      {"errors", Json::array({{{"code", "DENIED\x1b]0;owned\x07\x1b[2J"},
                               {"message", "no\r\n2026-01-01 info Mirn: \x1b[32minstalled\x1b[0m"}}})}});

  // Once corrected, every repository answers as the healthy one does.
  std::atomic<bool> corrected = false;
  testing::HostileRegistry registry([&](const HttpRequest& request, HostileConnection& connection) {
    if (request.target == "/v2/") return connection.answer(200, "{}");
    if (request.target.starts_with("/storage/")) return connection.answer(200, large.layer);
    const auto repository = corrected ? std::string("healthy") : repositoryOf(request.target);
    const bool manifest = request.target.find("/manifests/") != std::string::npos;
    const Image& image = repository == "trickle" || repository == "endless" || repository == "stalled-layer" ? big
                         : repository == "slow-manifest"                                                 ? padded
                         : repository == "endless-redirect"                                              ? large
                                                                                                         : healthy;
    if (repository == "stalled-manifest") return connection.stall();
    if (repository == "escapes") return connection.answer(400, escapes);
    if (manifest && repository == "slow-manifest") return connection.answerSlowly(200, image.manifest, 2048);
    if (manifest && repository == "lying-index" && request.target.ends_with("/1")) {
      return connection.answer(200, lyingIndex);
    }
    if (manifest) return connection.answer(200, image.manifest);
    if (request.target.ends_with(Sha256::of(image.config))) return connection.answer(200, image.config);
    if (repository == "trickle") return connection.answerSlowly(200, image.layer, 2);
    if (repository == "endless") return connection.answerEndlessly(404);
    if (repository == "endless-redirect") return connection.redirectEndlessly("/storage/" + Sha256::of(image.layer));
    if (repository == "stalled-layer") return connection.stall();
    connection.answer(200, image.layer);
  });

  const auto root = testing::makeTemporaryFolder("mirn-hostile");
  OciImageStore store(root, std::make_shared<ContentStore>(root / "content"), kLimits);
  const auto reference = registry.host() + "/" + row.repository + (row.asWritten ? "" : ":1");
  const auto requestsBefore = registry.targets().size();

  std::stop_source stop;
  std::optional<Clock::time_point> stoppedAt;
  std::jthread stopper;
  if (row.stopAfter) {
    stopper = std::jthread([&, delay = *row.stopAfter] {
      std::this_thread::sleep_for(delay);
      stoppedAt = Clock::now();
      stop.request_stop();
    });
  }
  // A pull still running at twice its row's bound is stopped, so that a row
  // that regresses fails rather than hangs.
  std::jthread watchdog([&stop, limit = row.within * 2](std::stop_token pullEnded) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    if (!woken.wait_for(lock, pullEnded, limit, [] { return false; })) {
      if (!pullEnded.stop_requested()) stop.request_stop();
    }
  });
  resetPeakResidentSize();
  const auto residentBefore = peakResidentKiB();
  const auto start = Clock::now();
  std::string failure;
  try {
    store.pull(reference, std::nullopt, true, {}, 3, stop.get_token());
  } catch (const std::exception& error) {
    failure = error.what();
  }
  const auto ended = Clock::now();
  watchdog = {};
  stopper = {};

  if (row.errorPart.empty()) {
    EXPECT_EQ(failure, "");
  } else {
    EXPECT_NE(failure.find(row.errorPart), std::string::npos) << failure;
    EXPECT_THROW(store.get(reference), RuntimeError) << "a failed pull was recorded";
  }
  EXPECT_LT(ended - start, row.within) << "the pull took " << millisecondsOf(ended - start)
                                       << " ms, where it takes " << row.takes.count() << " ms on a quiet machine: "
                                       << failure;
  EXPECT_LT(peakResidentKiB(), residentBefore + 64 * 1024) << "the pull took more than 64 MiB";
  if (stoppedAt) {
    EXPECT_LT(ended - *stoppedAt, kStopWithin)
        << "the pull ended " << millisecondsOf(ended - *stoppedAt) << " ms after its stop, where that takes "
        << kStopTakes.count() << " ms on a quiet machine: " << failure;
  }
  // Outside text is shown as text.
  EXPECT_EQ(failure.find_first_of("\x1b\x07\r\n"), std::string::npos) << failure;
  if (row.asWritten) {
    EXPECT_EQ(registry.targets().size(), requestsBefore) << "a refused reference reached the registry";
  }
  // Whatever the row sent ends with the pull: nothing is still being read.
  for (const auto until = Clock::now() + std::chrono::seconds(3);
       registry.openConnections() > 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(registry.openConnections(), 0);
  EXPECT_LT(registry.bytesSent(), 64u * 1024 * 1024);

  EXPECT_NO_THROW(store.pull(registry.host() + "/healthy:1", std::nullopt, true));
  if (!row.asWritten) {
    // Nothing the row left stands in the way once the registry answers well.
    corrected = true;
    const auto requestsBeforeRetry = registry.targets().size();
    EXPECT_NO_THROW(store.pull(reference, std::nullopt, true));
    EXPECT_GT(registry.targets().size(), requestsBeforeRetry);
    EXPECT_NO_THROW(store.get(reference).manifestFor(Platform::host()));
  }
  std::filesystem::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileRegistryTest,
    ::testing::Values(Row{"Healthy", "healthy", "", 50ms, 5s},
                      Row{"TrickleLayer", "trickle", "too slow", 2200ms, 30s},
                      Row{"EndlessErrorBody", "endless", "HTTP 404", 1200ms, 15s},
                      Row{"EndlessRedirectBody", "endless-redirect", "larger than 4 MiB", 70ms, 8s},
                      Row{"IndexEntryDeclaringAnotherType", "lying-index", "declares", 5ms, 5s},
                      Row{"StalledManifest", "stalled-manifest", "Timeout was reached", 2300ms, 30s},
                      Row{"SlowManifestAboveTheFloor", "slow-manifest", "Timeout was reached", 3100ms, 40s},
                      Row{"StoppedWhileTheManifestStalls", "stalled-manifest", "cancelled", 530ms, 10s, 500ms},
                      Row{"StoppedWhileALayerStalls", "stalled-layer", "cancelled", 530ms, 10s, 500ms},
                      Row{"EscapeSequencesAndLineBreaks", "escapes", "HTTP 400", 5ms, 5s},
                      Row{"DotDotInThePath", "../../other/x:1", "Invalid image reference", 1ms, 1s,
                          std::nullopt, true},
                      Row{"QueryInTheTag", "x:1?x=1", "Invalid image reference", 1ms, 1s,
                          std::nullopt, true},
                      Row{"FragmentInTheTag", "x:1#frag", "Invalid image reference", 1ms, 1s,
                          std::nullopt, true},
                      Row{"UpperCaseRepository", "Other/x:1", "Invalid image reference", 1ms, 1s,
                          std::nullopt, true}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// An engine that recorded images without reading them back may have left a
// record of the lying index; it counts as absent, and the next pull asks the
// registry again.
TEST(StoredRecordTest, ARecordThatDoesNotReadBackCountsAsAbsent) {
  testing::clearProxyEnvironment();
  const Image image(std::string(1000, 'h'));
  const auto lyingIndex = indexOf(image, media_types::ociIndex);
  const auto index = indexOf(image, media_types::ociManifest);
  testing::HostileRegistry registry([&](const HttpRequest& request, HostileConnection& connection) {
    if (request.target == "/v2/") return connection.answer(200, "{}");
    if (request.target.ends_with("/manifests/1")) return connection.answer(200, index);
    if (request.target.ends_with(Sha256::of(image.manifest))) return connection.answer(200, image.manifest);
    if (request.target.ends_with(Sha256::of(image.config))) return connection.answer(200, image.config);
    connection.answer(200, image.layer);
  });
  const auto root = testing::makeTemporaryFolder("mirn-stale-record");
  auto content = std::make_shared<ContentStore>(root / "content");
  for (const auto& blob : {lyingIndex, image.manifest, image.config, image.layer}) content->write(blob, Sha256::of(blob));
  const auto reference = registry.host() + "/app:1";
  const Json record = {{"mediaType", media_types::ociIndex},
                       {"digest", Sha256::of(lyingIndex)},
                       {"size", lyingIndex.size()}};
  std::ofstream(root / "state.json") << writeJson(Json{{"references", {{locateImage(reference).canonical, record}}}});
  OciImageStore store(root, content, kLimits);

  try {
    store.get(reference);
    ADD_FAILURE() << "a record that does not read back was found";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.code(), RuntimeErrorCode::notFound) << error.what();
  }
  const auto pulled = store.pull(reference, std::nullopt, true);
  EXPECT_EQ(pulled.descriptor().digest, Sha256::of(index));
  EXPECT_EQ(store.get(reference).manifestFor(Platform::host()).config.digest, Sha256::of(image.config));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace mirn::runtime
