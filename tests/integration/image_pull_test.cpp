// Pulls from a real registry on loopback into a real image store.
#include <gtest/gtest.h>

#include <fstream>

#include "registry/crafted_images.h"
#include "registry/shared_registry.h"
#include "runtime/errors.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/oci_image_store.h"

namespace mirn::runtime {
namespace {

using testing::sharedRegistry;

// Each test gets a fresh root folder. The content store is shared between the fixture and the
// image store, so a test can check on disk what a pull wrote.
class ImagePullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::makeTemporaryFolder("mirn-images");
    content_ = std::make_shared<ContentStore>(root_ / "content");
    store_ = std::make_unique<OciImageStore>(root_, content_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Adds up the config and layer blobs as they lie on disk; the manifest's own bytes are not
  // counted. file_size throws on a missing file, so a blob that was never stored fails the test
  // too.
  std::int64_t blobBytes(const ImageManifest& manifest) const {
    auto size = static_cast<std::int64_t>(std::filesystem::file_size(content_->root() / blobFileName(manifest.config.digest)));
    for (const auto& layer : manifest.layers) {
      size += static_cast<std::int64_t>(std::filesystem::file_size(content_->root() / blobFileName(layer.digest)));
    }
    return size;
  }

  std::filesystem::path root_;
  std::shared_ptr<ContentStore> content_;
  std::unique_ptr<OciImageStore> store_;
};

// What a pull should find: topMediaType is that of the descriptor the reference itself names, so
// an index or list for the multi-platform images, while layers counts those of the host's
// manifest.
struct PullCase {
  std::string repository;
  std::string topMediaType;
  std::size_t layers;
};
// GoogleTest finds this by argument-dependent lookup and prints the repository where it would
// otherwise dump the struct's bytes.
void PrintTo(const PullCase& value, std::ostream* out) { *out << value.repository; }


class PullTest : public ImagePullTest, public ::testing::WithParamInterface<PullCase> {};

TEST_P(PullTest, FetchesRecordsAndFindsTheHostManifest) {
  const auto& param = GetParam();
  const auto reference = sharedRegistry().reference(param.repository);
  // No platform given means the host's; the last argument permits plain HTTP, which is what the
  // loopback registry speaks.
  const auto pulled = store_->pull(reference, std::nullopt, true);

  EXPECT_EQ(pulled.descriptor().mediaType, param.topMediaType);
  const auto host = Platform::host();
  const auto chosen = pulled.descriptorFor(host);
  // An assertion, not an expectation, because the next line dereferences the optional.
  ASSERT_TRUE(chosen.platform);
  EXPECT_TRUE(platformMatches(host, *chosen.platform));
  const auto& manifest = pulled.manifestFor(host);
  EXPECT_EQ(manifest.layers.size(), param.layers);
  EXPECT_EQ(pulled.sizeFor(host), blobBytes(manifest));
  // Nothing half-written may stay behind once a pull has finished.
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "content" / "ingest"));

  const auto stored = store_->get(reference);
  EXPECT_EQ(stored.descriptor(), pulled.descriptor());
  EXPECT_EQ(stored.index(), pulled.index());

  // The new name has to lead to the same descriptor, both in the record tag returns and in a later
  // lookup by that name.
  const auto tagged = store_->tag(reference, "mirn.test/tagged/" + param.repository + ":v1");
  EXPECT_EQ(tagged.descriptor(), pulled.descriptor());
  EXPECT_EQ(store_->get("mirn.test/tagged/" + param.repository + ":v1").descriptor(), pulled.descriptor());
}

INSTANTIATE_TEST_SUITE_P(
    Images, PullTest,
    ::testing::Values(PullCase{"multi", std::string(media_types::ociManifest), 2},
                      PullCase{"multi-v2s2", std::string(media_types::dockerManifest), 2},
                      PullCase{"multi-zstd", std::string(media_types::ociManifest), 2},
                      PullCase{"multi-arch", std::string(media_types::ociIndex), 1},
                      PullCase{"docker-list", std::string(media_types::dockerManifestList), 1}),
    [](const auto& info) {
      // Test names take no hyphens, so "multi-v2s2" runs as "multi_v2s2".
      auto name = info.param.repository;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST_F(ImagePullTest, AnIndexWithoutTheHostIsUnsupported) {
  // Caught by hand because EXPECT_THROW would not show the error's code. FAIL returns from the
  // test, so a pull that succeeds never reaches the last check.
  try {
    store_->pull(sharedRegistry().reference("other-only"), std::nullopt, true);
    FAIL() << "pulled an image without the host platform";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.code(), RuntimeErrorCode::unsupported);
  }
  // The failed pull must leave no record under the reference.
  EXPECT_THROW(store_->get(sharedRegistry().reference("other-only")), RuntimeError);
}

TEST_F(ImagePullTest, AnExplicitPlatformChoosesItsManifest) {
  const auto other = testing::otherPlatform();
  const auto record = store_->pull(sharedRegistry().reference("multi-arch"), other, true);
  EXPECT_EQ(record.sizeFor(other), blobBytes(record.manifestFor(other)));
  // The host's manifest was not fetched.
  EXPECT_THROW(record.manifestFor(Platform::host()), RuntimeError);
}

TEST_F(ImagePullTest, APullByDigestMustMatchTheBytes) {
  const auto& registry = sharedRegistry();
  const auto byTag = store_->pull(registry.reference("multi-arch"), std::nullopt, true);
  const auto byDigest =
      store_->pull(registry.registry.host() + "/multi-arch@" + byTag.descriptor().digest, std::nullopt, true);
  EXPECT_EQ(byDigest.descriptor(), byTag.descriptor());
  // A digest the registry cannot serve under that name.
  const auto other = store_->pull(registry.reference("docker-list"), std::nullopt, true).descriptor().digest;
  // The digest is real and was pulled into this same store a moment ago, yet it belongs to
  // docker-list, so asking for it under multi-arch has to fail.
  EXPECT_THROW(store_->pull(registry.registry.host() + "/multi-arch@" + other, std::nullopt, true), RegistryError);
}

TEST_F(ImagePullTest, GetOfAMissingReferenceIsNotFound) {
  try {
    store_->get(sharedRegistry().reference("never-pulled"));
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.code(), RuntimeErrorCode::notFound);
  }
}

TEST_F(ImagePullTest, GetWorksWithTheRegistryStopped) {
  // A registry of its own, since stopping the shared one would break the other tests.
  testing::TestRegistry registry;
  testing::pushCraftedImages(registry.host(), "unused");
  const auto reference = registry.host() + "/multi-arch:latest";
  const auto pulled = store_->pull(reference, std::nullopt, true);
  registry.stop();

  // A second store over the same root holds nothing from the pull in its own memory, so the record
  // has to come from disk.
  OciImageStore reopened(root_, content_);
  const auto stored = reopened.get(reference);
  EXPECT_EQ(stored.descriptor(), pulled.descriptor());
  EXPECT_EQ(stored.sizeFor(Platform::host()), pulled.sizeFor(Platform::host()));
}

struct FailureCase {
  std::string name;
  // A function, because parameters are built when the tests are registered: the registry is asked,
  // and the free port picked, only when the test body runs.
  std::function<std::string()> reference;
  bool insecure;
  // Empty when the failure comes before any HTTP response, as with a refused connection or a
  // failed TLS handshake.
  std::optional<long> status;
  std::string text;
};
void PrintTo(const FailureCase& value, std::ostream* out) { *out << value.name; }


class PullFailureTest : public ImagePullTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PullFailureTest, FailsWithTheRegistryErrorCallersLookFor) {
  const auto& param = GetParam();
  try {
    store_->pull(param.reference(), std::nullopt, param.insecure);
    FAIL() << "the pull succeeded";
  } catch (const RegistryError& error) {
    EXPECT_EQ(error.status(), param.status);
    EXPECT_NE(std::string(error.what()).find(param.text), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Errors, PullFailureTest,
    ::testing::Values(
        FailureCase{"UnknownTag", [] { return sharedRegistry().registry.host() + "/multi:no-such-tag"; }, true, 404,
                    "MANIFEST_UNKNOWN"},
        FailureCase{"TlsAgainstPlainHttp", [] { return sharedRegistry().reference("multi"); }, false, std::nullopt, "SSL"},
        FailureCase{"NoListener",
                    [] { return "127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/multi:latest"; }, true,
                    std::nullopt, "Connection refused"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ImagePullTest, ATamperedBlobFailsAndStoresNothing) {
  testing::TestRegistry registry;
  testing::pushCraftedImages(registry.host(), "unused");
  const auto reference = registry.host() + "/tampered:latest";
  // Damage the layer's bytes in the registry's storage, keeping their size.
  const auto layerDigest = [&] {
    auto probeContent = std::make_shared<ContentStore>(root_ / "probe-content");
    OciImageStore probe(root_ / "probe-store", probeContent);
    return probe.pull(reference, std::nullopt, true).manifestFor(Platform::host()).layers.at(0).digest;
  }();
  // Drops the seven characters of "sha256:". The registry files a blob under its first two hex
  // digits, so ab12... lies at ab/ab12.../data.
  const auto hex = layerDigest.substr(7);
  const auto data = registry.storage() / "docker/registry/v2/blobs/sha256" / hex.substr(0, 2) / hex / "data";
  // Read before the stream opens, as truncating sets the size to 0. With the length unchanged,
  // only the digest can give the damage away.
  const auto size = std::filesystem::file_size(data);
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the pull starts.
  std::ofstream(data, std::ios::binary | std::ios::trunc) << std::string(size, 'x');

  try {
    store_->pull(reference, std::nullopt, true);
    FAIL() << "a tampered blob was accepted";
  } catch (const RuntimeError& error) {
    EXPECT_NE(std::string(error.what()).find("Digest mismatch"), std::string::npos) << error.what();
  }
  // The bad layer may remain neither as a blob nor as a partial download, and the reference must
  // stay unknown.
  EXPECT_FALSE(content_->contains(layerDigest));
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "content" / "ingest"));
  EXPECT_THROW(store_->get(reference), RuntimeError);
}

}  // namespace
}  // namespace mirn::runtime
