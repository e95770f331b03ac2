// OCI values: platform matching, digests, descriptors, image records and
// registry locations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/json_coding.h"
#include "runtime/errors.h"
#include "runtime/image.h"
#include "runtime/linux/oci_image_store.h"

namespace mirn::runtime {
namespace {

// One row: the platform asked for, the one an image offers, and whether the offer is acceptable.
struct MatchCase {
  Platform wanted;
  Platform offered;
  bool matches;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MatchCase; failures then show both platforms instead of raw bytes.
void PrintTo(const MatchCase& value, std::ostream* out) {
  *out << value.wanted.text() << " vs " << value.offered.text();
}


class PlatformMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(PlatformMatchTest, Matches) {
  EXPECT_EQ(platformMatches(GetParam().wanted, GetParam().offered), GetParam().matches);
}

// System and architecture must be equal. For arm64 a missing variant and v8 count as the same, in
// both directions. For arm, a wish without a variant takes v6, while a wish for v7 refuses v6.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformMatchTest,
    ::testing::Values(MatchCase{{"linux", "amd64"}, {"linux", "amd64"}, true},
                      MatchCase{{"linux", "amd64"}, {"linux", "arm64"}, false},
                      MatchCase{{"linux", "amd64"}, {"windows", "amd64"}, false},
                      MatchCase{{"linux", "arm64"}, {"linux", "arm64", "v8"}, true},
                      MatchCase{{"linux", "arm64", "v8"}, {"linux", "arm64"}, true},
                      MatchCase{{"linux", "arm", "v7"}, {"linux", "arm", "v6"}, false},
                      MatchCase{{"linux", "arm", "v7"}, {"linux", "arm", "v7"}, true},
                      MatchCase{{"linux", "arm"}, {"linux", "arm", "v6"}, true}));

TEST(DigestTest, AcceptsOnlyLowerCaseSha256) {
  EXPECT_EQ(parseDigest("sha256:" + std::string(64, 'a')).hex, std::string(64, 'a'));
  // Each text breaks one rule: a digit short, upper case, path characters, another algorithm,
  // nothing at all, no algorithm prefix. The one with "../../" has exactly 64 characters after the
  // colon (6 + 58), so its length alone cannot reject it; the characters must be checked too.
  for (const std::string& bad : std::vector<std::string>{"sha256:" + std::string(63, 'a'), "sha256:" + std::string(64, 'A'),
                                "sha256:../../" + std::string(58, 'a'), "sha512:" + std::string(128, 'a'), "",
                                std::string(64, 'a')}) {
    EXPECT_THROW(parseDigest(bad), RuntimeError) << bad;
  }
}

// The dotted names are single flat keys, not nested objects. Decoding the result again must give
// an equal descriptor, so no field may be lost on the way.
TEST(DescriptorCodingTest, UsesTheOciKeys) {
  const Descriptor descriptor{"application/vnd.oci.image.manifest.v1+json", "sha256:" + std::string(64, 'b'), 42,
                              Platform{"windows", "amd64", std::nullopt, "10.0.17763", {"win32k"}}};
  const auto json = encodeToJson(descriptor, DateStrategy::iso8601);
  EXPECT_EQ(json["platform"]["os.version"], "10.0.17763");
  EXPECT_EQ(json["platform"]["os.features"][0], "win32k");
  EXPECT_EQ(decodeFromJson<Descriptor>(json, DateStrategy::iso8601), descriptor);
}

// Builds a record whose index lists all given descriptors but which holds a manifest for the first
// one only. The index must not be empty, because front() is read.
ImageRecord recordWith(std::vector<Descriptor> index) {
  // Copied before the index is moved below; the order in which the arguments are evaluated is not
  // fixed, so reading front() among them could meet an emptied vector.
  const auto digest = index.front().digest;
  return ImageRecord("web:1", Descriptor{"application/vnd.oci.image.index.v1+json", "sha256:" + std::string(64, 'f'), 9},
                     std::move(index),
                     {{digest, ImageManifest{Descriptor{"config", "sha256:" + std::string(64, 'c'), 10},
                                             {Descriptor{"layer", "sha256:" + std::string(64, 'd'), 100},
                                              Descriptor{"layer", "sha256:" + std::string(64, 'e'), 1000}}}}},
                     std::nullopt);
}

TEST(ImageRecordTest, DescriptorsWithoutAPlatformNeverMatch) {
  // The descriptor gives no platform, and this must count as no match rather than as a match for
  // every host.
  const auto record = recordWith({Descriptor{"manifest", "sha256:" + std::string(64, '1'), 5}});
  try {
    record.descriptorFor(Platform::host());
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.code(), RuntimeErrorCode::unsupported);
  }
}

TEST(ImageRecordTest, SizeIsConfigPlusLayers) {
  const auto record = recordWith({Descriptor{"manifest", "sha256:" + std::string(64, '1'), 5, Platform::host()}});
  // The config's 10 plus the layers' 100 and 1000 make 1110. The sizes of the manifest (5) and of
  // the index (9) are not counted.
  EXPECT_EQ(record.sizeFor(Platform::host()), 1110);
  // The manifest names this layer, yet the record cannot open it: the sizes come from the metadata
  // alone, without any blob at hand.
  EXPECT_THROW(record.openBlob("sha256:" + std::string(64, 'd')), RuntimeError);
  EXPECT_EQ(record.withReference("other:2").reference(), "other:2");
}

TEST(ImageRecordTest, AManifestThatWasNotPulledIsNotFound) {
  const Platform other{"linux", "s390x"};
  // Both platforms are in the index, but recordWith stores a manifest for the first only. The
  // second is therefore found as a descriptor and fails one step later, with notFound instead of
  // the unsupported given for a platform that is not offered.
  const auto record = recordWith({Descriptor{"manifest", "sha256:" + std::string(64, '1'), 5, Platform::host()},
                                  Descriptor{"manifest", "sha256:" + std::string(64, '2'), 5, other}});
  EXPECT_EQ(record.descriptorFor(other).digest, "sha256:" + std::string(64, '2'));
  try {
    record.manifestFor(other);
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.code(), RuntimeErrorCode::notFound);
  }
}

struct LocationCase {
  std::string reference;
  RegistryLocation expected;
};
void PrintTo(const LocationCase& value, std::ostream* out) { *out << value.reference; }


class LocateImageTest : public ::testing::TestWithParam<LocationCase> {};

// Compares field by field, so that a failure shows which part of the location is wrong.
TEST_P(LocateImageTest, Locates) {
  const auto location = locateImage(GetParam().reference);
  EXPECT_EQ(location.canonical, GetParam().expected.canonical);
  EXPECT_EQ(location.host, GetParam().expected.host);
  EXPECT_EQ(location.repository, GetParam().expected.repository);
  EXPECT_EQ(location.tagOrDigest, GetParam().expected.tagOrDigest);
}

const std::string kZeroDigest = "sha256:" + std::string(64, '0');

// A bare name gains "library/" and the tag "latest". The canonical name says docker.io while the
// host to contact is registry-1.docker.io. A first part with a dot or a port is taken as the
// registry. When a digest is given it replaces the tag: "redis:7@sha256:..." loses the 7 in the
// canonical name as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocateImageTest,
    ::testing::Values(
        LocationCase{"nginx", {"docker.io/library/nginx:latest", "registry-1.docker.io", "library/nginx", "latest"}},
        LocationCase{"grafana/grafana:10.1", {"docker.io/grafana/grafana:10.1", "registry-1.docker.io", "grafana/grafana", "10.1"}},
        LocationCase{"127.0.0.1:5000/multi", {"127.0.0.1:5000/multi:latest", "127.0.0.1:5000", "multi", "latest"}},
        LocationCase{"ghcr.io/org/app:v2", {"ghcr.io/org/app:v2", "ghcr.io", "org/app", "v2"}},
        LocationCase{"redis@" + kZeroDigest, {"docker.io/library/redis@" + kZeroDigest, "registry-1.docker.io", "library/redis", kZeroDigest}},
        LocationCase{"redis:7@" + kZeroDigest, {"docker.io/library/redis@" + kZeroDigest, "registry-1.docker.io", "library/redis", kZeroDigest}}));

TEST(LocateImageTest, RefusesWhatIsNoReference) {
  for (const std::string& bad : std::vector<std::string>{"", "redis@sha256:short", "has space:1", "@" + kZeroDigest}) {
    EXPECT_THROW(locateImage(bad), RuntimeError) << bad;
  }
}

TEST(LocateImageTest, PullsOnlyWhatFollowsTheReferenceGrammar) {
  // These sit at the edges of the grammar: two underscores or several dashes as a separator, upper
  // case in a tag, an IPv6 registry with a port, a tag together with a digest, and a tag of 128
  // characters, the longest allowed.
  const std::vector<std::string> good = {"nginx",
                                         "org/a.b_c__d--e/f-g:V1.2_x-y",
                                         "127.0.0.1:5000/multi",
                                         "[::1]:5000/x:1",
                                         "my-host.example/x.y/z",
                                         "redis:7@" + kZeroDigest,
                                         "x:" + std::string(128, 'a')};
  for (const std::string& reference : good) EXPECT_NO_THROW(locateImageToPull(reference)) << reference;
  // The counterparts just outside it: parent folders, query, fragment and percent characters,
  // upper case in the repository, empty parts, three underscores, mixed separators, a tag that
  // starts with a dot or dash, 129 characters, and hosts with an underscore or a malformed port.
  const std::vector<std::string> bad = {"demo.mirn.test/../../other/x:1", "x:1?x=1#frag", "x:1#frag", "x/y?z",
                                        "Upper/x", "x//y", "x/", "a___b", "a.-b", "_x", "x:.1", "x:-1",
                                        "x:" + std::string(129, 'a'), "bad_host.example/x", "host.example:/x",
                                        "host.example:12a/x", "x:1%2F", "x/%2e%2e/y"};
  for (const std::string& reference : bad) {
    try {
      locateImageToPull(reference);
      // Reached only when nothing was thrown; it records the failure and lets the remaining
      // references run.
      ADD_FAILURE() << reference;
    } catch (const RuntimeError& error) {
      EXPECT_EQ(error.code(), RuntimeErrorCode::invalidArgument) << reference;
      EXPECT_NE(std::string(error.what()).find("Invalid image reference"), std::string::npos) << error.what();
    }
  }
}

// Every image that a shipped or demo template names still pulls.
TEST(LocateImageTest, EveryTemplateImageFollowsTheGrammar) {
  // Captures the value up to the first quote or blank, so `image: "nginx:1" # web` gives nginx:1.
  // Only blanks may stand before the key, which leaves commented-out lines aside.
  const std::regex imageLine(R"(^\s*image:\s*["']?([^"'\s]+))");
  std::size_t found = 0;
  for (const char* folder : {MIRN_SHIPPED_CATALOG, MIRN_DEMO_CATALOG}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.path().extension() != ".yaml" && entry.path().extension() != ".yml") continue;
      std::ifstream file(entry.path());
      for (std::string line; std::getline(file, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, imageLine)) continue;
        ++found;
        EXPECT_NO_THROW(locateImageToPull(match[1].str())) << entry.path() << ": " << match[1].str();
      }
    }
  }
  // Without this the test would pass with nothing checked if the folders held no image line that
  // the pattern finds.
  EXPECT_GT(found, 0u);
}

}  // namespace
}  // namespace mirn::runtime
