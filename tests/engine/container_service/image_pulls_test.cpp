// Image pulls over the test double's image store and a real snapshot store
// with the double's unpacker.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coroutine_runner.h"
#include "engine/container_service/image_pulls.h"
#include "engine/snapshot_store.h"
#include "logic/registry_mirror.h"
#include "platform/uuid.h"
#include "runtime/errors.h"
#include "runtime/testing/fake_images.h"

namespace mirn {
namespace {

namespace fs = std::filesystem;
using runtime::Platform;
using runtime::RegistryError;
using runtime::RuntimeError;
using runtime::RuntimeErrorCode;
using runtime::testing::FakeImageStore;
using runtime::testing::FakeUnpacker;
using runtime::testing::IndexPlatforms;
using runtime::testing::makeRecord;

// Its host is the one the mirror test redirects and TearDown clears again, so the three must
// change together.
constexpr const char* kReference = "registry.example.com/team/web:1";

// Runs pulls against a store double in memory, while the snapshot store is real and writes into a
// folder that belongs to the one test. A test prepares `store_` or `unpacker_` first and then
// calls pull() or pullError().
class ImagePullsTest : public ::testing::Test {
 protected:
  // The random part of the name keeps tests that run at the same time out of each other's folder.
  void SetUp() override { base_ = fs::temp_directory_path() / ("mirn-pulls-" + Uuid::random().text()); }
  // The snapshot store goes first and the pool's remaining work is waited for, so that the folder
  // is deleted only when its users are done. Mirrors are set through static calls and outlive the
  // fixture, so one left here would redirect the pulls of later tests.
  void TearDown() override {
    snapshots_.reset();
    pool_.join();
    RegistryMirror::remove("registry.example.com");
    fs::remove_all(base_);
  }

  // The snapshot store is made at the first call and shared by later pulls of the same test.
  // `store_` is read anew each time, so a test may replace it between two pulls. Without snapshots
  // the context carries a null pointer.
  ImagePullContext context(bool withSnapshots = true) {
    if (!snapshots_) snapshots_ = std::make_unique<SnapshotStore>(runner_.context().get_executor(), base_, unpacker_);
    return ImagePullContext{.imageStore = store_,
                            .runtimePool = pool_,
                            .snapshotStore = withSnapshots ? snapshots_.get() : nullptr};
  }

  ImageInfo pull(const std::string& reference, bool withSnapshots = true) {
    return runner_.run(pullImage(reference, context(withSnapshots)));
  }

  // The error the pull of `reference` fails with.
  ContainerError pullError(const std::string& reference, bool withSnapshots = true) {
    // Only a ContainerError counts as the expected failure. Another exception type passes through
    // and fails the test.
    try {
      pull(reference, withSnapshots);
    } catch (const ContainerError& error) {
      return error;
    }
    ADD_FAILURE() << "the pull of " << reference << " succeeded";
    return ContainerError::imageNotFound(reference);
  }

  fs::path base_;
  asio::thread_pool pool_{2};
  testing::CoroutineRunner runner_;
  std::shared_ptr<FakeImageStore> store_ = std::make_shared<FakeImageStore>();
  std::shared_ptr<FakeUnpacker> unpacker_ = std::make_shared<FakeUnpacker>();
  std::unique_ptr<SnapshotStore> snapshots_;
};

TEST_F(ImagePullsTest, FailuresBecomePlainMessages) {
  const std::string host = Platform::host().text();
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::string text;  // of pullFailed
  };
  // Without a status the error stands for a registry that gave no HTTP answer, and then its text
  // decides the message.
  const auto registry = [](const char* text, std::optional<long> status = std::nullopt) {
    return std::make_exception_ptr(RegistryError(text, status));
  };
  const auto runtimeError = [](RuntimeErrorCode code, const char* text) {
    return std::make_exception_ptr(RuntimeError(code, text));
  };
  // The rows also fix which sign wins. A status with its own message beats the text: 404 with
  // "Connection refused" is still a missing image, and 599 with "Network is down" a server error.
  // 418 has no message of its own and keeps its text. In a text that names both TLS and an
  // unreachable network, the network wins. A timeout is judged by its text as well, and a text
  // that matches nothing is passed on unchanged.
  const std::vector<Case> cases = {
      {"401", registry("unauthorized", 401),
       "Authentication required. The registry rejected the request (HTTP 401)."},
      {"403", registry("denied", 403), "Access denied. You don't have permission to pull this image (HTTP 403)."},
      {"404", registry("Connection refused", 404),
       "Image not found on the registry. Check that the image name and tag are correct."},
      {"429", registry("toomanyrequests", 429),
       "Rate limit exceeded. The registry is throttling requests. Try again later."},
      {"500", registry("internal", 500), "The registry returned a server error (HTTP 500). Try again later."},
      {"599", registry("Network is down", 599), "The registry returned a server error (HTTP 599). Try again later."},
      {"418", registry("Registry answered HTTP 418: I'm a teapot", 418), "Registry answered HTTP 418: I'm a teapot"},
      {"unsupported", runtimeError(RuntimeErrorCode::unsupported, "No manifest for this platform"),
       "This app does not support this computer (" + host + "). Only images for other platforms are available."},
      {"refused", registry("Couldn't connect to server: connect: ECONNREFUSED"),
       "Cannot connect to the registry. Check your network connection and try again."},
      {"network before TLS", runtimeError(RuntimeErrorCode::internal, "TLS handshake: Network is unreachable"),
       "The network is down. Check your internet connection and try again."},
      {"SSL", registry("SSL certificate problem: unable to get local issuer certificate"),
       "Could not establish a secure connection to the registry. Check your network connection and try again."},
      {"other code falls through", runtimeError(RuntimeErrorCode::timeout, "Connection refused after 30 s"),
       "Cannot connect to the registry. Check your network connection and try again."},
      {"own text", runtimeError(RuntimeErrorCode::notFound, "manifest unknown"), "manifest unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own reference, such as "fail/401:1", so the failure set for one row cannot
    // answer for another.
    const std::string reference = std::string("fail/") + c.name + ":1";
    store_->failPull(reference, c.failure);
    const auto error = pullError(reference);
    EXPECT_EQ(error.kind(), ContainerError::Kind::pullFailed);
    EXPECT_EQ(error.subject(), reference);
    EXPECT_EQ(error.underlying(), c.text);
  }

  // An error that is already a ContainerError keeps its kind and text and is not wrapped in a
  // second "Failed to pull image".
  store_->failPull("passed:1", std::make_exception_ptr(ContainerError::healthCheckFailed("web")));
  EXPECT_STREQ(pullError("passed:1").what(), "Health check failed for container: web");
  EXPECT_STREQ(registryErrorMessage(registry("unauthorized", 401), "web:1").what(),
               "Failed to pull image web:1: Authentication required. The registry rejected the request (HTTP 401).");
}

TEST_F(ImagePullsTest, ACachedImageForThisMachineIsNotPulledAgain) {
  const auto record = makeRecord(kReference);
  store_->add(record);
  const auto info = pull(kReference);
  EXPECT_TRUE(store_->pullCalls().empty());
  // A cached image skips the pull but not the unpacking: its snapshot for this machine is still
  // prepared.
  ASSERT_EQ(unpacker_->calls().size(), 1u);
  EXPECT_EQ(unpacker_->calls()[0].platform, Platform::host());
  EXPECT_EQ(info.reference, kReference);
  EXPECT_EQ(info.digest, record.descriptor().digest);
  EXPECT_EQ(info.sizeBytes, record.sizeFor(Platform::host()));
  // The literal backs up the comparison above, which would also hold if sizeFor() gave a wrong
  // number to both sides.
  EXPECT_EQ(info.sizeBytes, 1100);
}

TEST_F(ImagePullsTest, AStoredImageWithoutThisMachinesManifestIsPulledAgain) {
  const std::string host = Platform::host().text();
  // Two ways to lack this machine: an index that lists only other platforms, and a record made
  // with no index platforms at all. Both must lead to a pull and to the same message.
  for (const auto platforms : {IndexPlatforms::otherOnly, IndexPlatforms::none}) {
    const std::string reference = platforms == IndexPlatforms::none ? "plain:1" : "other:1";
    SCOPED_TRACE(reference);
    store_->add(makeRecord(reference, platforms));
    // The double's pull gives the stored record back, which still lacks
    // this machine's manifest.
    EXPECT_EQ(pullError(reference).underlying(),
              "This app does not support this computer (" + host + "). Only images for other platforms are available.");
    const auto calls = store_->pullCalls();
    // Guards the back() calls below, which must not be made on an empty list.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().reference, reference);
    EXPECT_EQ(calls.back().platform, Platform::host());
    EXPECT_FALSE(calls.back().insecure);
    EXPECT_EQ(calls.back().maxConcurrentDownloads, 3);
  }
  // One pull for each of the two references: the failure is not answered with another try.
  EXPECT_EQ(store_->pullCalls().size(), 2u);
}

TEST_F(ImagePullsTest, AStoredImageWhoseManifestDoesNotReadBackIsPulledAgain) {
  // Its index offers this machine, but the store could not read that
  // manifest back, as for a record an older engine wrote.
  const auto complete = makeRecord(kReference);
  // Keeps the descriptor and the index of the complete record but leaves the last two parts empty,
  // so the index promises a manifest that the record cannot supply. A check of the index alone
  // would take this image as cached.
  store_->add(runtime::ImageRecord(kReference, complete.descriptor(), complete.index(), {}, std::nullopt));
  // The double's pull gives the stored record back, which still lacks the
  // manifest.
  EXPECT_NE(pullError(kReference).underlying().find("was not pulled for platform"), std::string::npos);
  ASSERT_EQ(store_->pullCalls().size(), 1u);
  EXPECT_EQ(store_->pullCalls()[0].reference, kReference);
  EXPECT_EQ(store_->pullCalls()[0].platform, Platform::host());
}

TEST_F(ImagePullsTest, AMirrorIsPulledWithItsInsecureFlagAndTaggedBack) {
  struct Case {
    std::string mirror;
    bool insecure;
  };
  for (const auto& c : {Case{"http://mirror.local:5000", true}, Case{"https://mirror.local:5000", false}}) {
    SCOPED_TRACE(c.mirror);
    RegistryMirror::set("registry.example.com", c.mirror);
    // A new store for each round. In the old one the first round's tag would be found under
    // kReference, and the second round would not pull at all.
    store_ = std::make_shared<FakeImageStore>();
    const auto info = pull(kReference);
    const std::string mirrored = "mirror.local:5000/team/web:1";
    ASSERT_EQ(store_->pullCalls().size(), 1u);
    EXPECT_EQ(store_->pullCalls()[0].reference, mirrored);
    EXPECT_EQ(store_->pullCalls()[0].insecure, c.insecure);
    ASSERT_EQ(store_->tagCalls().size(), 1u);
    // The image arrives under the mirror's name, and the tag gives it the name that was asked for.
    // Without it, a later lookup of kReference would miss.
    EXPECT_EQ(store_->tagCalls()[0].existing, mirrored);
    EXPECT_EQ(store_->tagCalls()[0].newReference, kReference);
    EXPECT_EQ(info.reference, kReference);
    EXPECT_EQ(store_->get(kReference).reference(), kReference);
  }

  // The mirror of the last round is still set, so this pull goes to it too. The error must name
  // the reference the caller asked for and not the mirror's.
  store_ = std::make_shared<FakeImageStore>();
  store_->failPull("mirror.local:5000/team/web:1", std::make_exception_ptr(RegistryError("not here", 404)));
  const auto error = pullError(kReference);
  EXPECT_EQ(error.subject(), kReference);
  EXPECT_EQ(error.underlying(), "Image not found on the registry. Check that the image name and tag are correct.");
}

TEST_F(ImagePullsTest, ASnapshotFailureFailsEvenACachedImage) {
  store_->add(makeRecord(kReference));
  // The image itself is stored and complete, so only the unpacking can fail here.
  unpacker_->failNext(std::make_exception_ptr(RuntimeError(RuntimeErrorCode::internal, "mke2fs: No space left on device")));
  const auto error = pullError(kReference);
  EXPECT_EQ(error.subject(), kReference);
  EXPECT_EQ(error.underlying(), "mke2fs: No space left on device");
  // The failure is reported as it is. Pulling the image again is not tried as a remedy.
  EXPECT_TRUE(store_->pullCalls().empty());
}

// The missing store is reported as an ordinary pullFailed error for the reference, and nothing is
// unpacked.
TEST_F(ImagePullsTest, WithoutASnapshotStoreThePullFails) {
  const auto error = pullError(kReference, false);
  EXPECT_STREQ(error.what(), ContainerError::pullFailed(kReference, "Snapshot store not initialized").what());
  EXPECT_TRUE(unpacker_->calls().empty());
}

}  // namespace
}  // namespace mirn
