// Blob downloads that a registry redirects to a storage host: followed, and
// the registry's bearer token stays with the registry.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/json_coding.h"
#include "registry/loopback_http_server.h"
#include "registry/tar_writer.h"
#include "registry/test_registry.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/oci_image_store.h"
#include "runtime/linux/sha256.h"

namespace mirn::runtime {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;

TEST(BlobRedirectTest, FollowsRedirectsWithoutTheToken) {
  testing::clearProxyEnvironment();
  const std::string token = "registry-only-token";
  const auto layer = testing::writeTar({testing::file("hello.txt", "hello\n")}, testing::TarCompression::gzip);
  const auto config = writeJson(Json{{"architecture", Platform::host().architecture}, {"os", "linux"}});
  // Keyed by the same digests the manifest lists, so the storage host can look up a blob by the
  // last segment of the requested path.
  const std::map<std::string, std::string> blobs = {{Sha256::of(layer), layer}, {Sha256::of(config), config}};
  const auto manifest = writeJson(Json{
      {"schemaVersion", 2},
      {"mediaType", media_types::ociManifest},
      {"config", {{"mediaType", media_types::ociConfig}, {"digest", Sha256::of(config)}, {"size", config.size()}}},
      {"layers", Json::array({{{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"},
                               {"digest", Sha256::of(layer)},
                               {"size", layer.size()}}})}});

  // Guards the two records below, which the server handlers write and the test reads at the end.
  std::mutex mutex;
  std::vector<std::string> storageAuthorizations;
  int registryBlobRequests = 0;
  // Listens on a second loopback address, so that a redirect from the registry leads to a
  // different host. A request with an authorization header is still served; it is only recorded,
  // and the check at the end decides.
  testing::LoopbackHttpServer storage("127.0.0.2", [&](const HttpRequest& request) {
    const std::lock_guard lock(mutex);
    const auto authorization = request.headers.find("authorization");
    if (authorization != request.headers.end()) storageAuthorizations.push_back(authorization->second);
    const auto digest = request.target.substr(request.target.rfind('/') + 1);
    const auto found = blobs.find(digest);
    return found == blobs.end() ? HttpResponse{404, {}, ""} : HttpResponse{200, {}, found->second};
  });
  // Captured by reference and filled in once the registry is up, because it contains that server's
  // own address. It has to be set before the pull, whose first refused request sends the client
  // there.
  std::string realm;
  testing::LoopbackHttpServer registry("127.0.0.1", [&](const HttpRequest& request) {
    // rfind with position 0 tests for a prefix, so "/token" followed by a query matches too. This
    // comes before the authorization check, since a client asking for a token has none yet.
    if (request.target.rfind("/token", 0) == 0) return HttpResponse{200, {}, writeJson(Json{{"token", token}})};
    const auto authorization = request.headers.find("authorization");
    if (authorization == request.headers.end() || authorization->second != "Bearer " + token) {
      // The challenge names the realm from which the client fetches its token before it tries
      // again.
      return HttpResponse{401, {{"WWW-Authenticate", "Bearer realm=\"" + realm + "\",service=\"fake\""}}, ""};
    }
    if (request.target == "/v2/") return HttpResponse{200, {}, "{}"};
    if (request.target == "/v2/app/manifests/latest") {
      return HttpResponse{200, {{"Content-Type", std::string(media_types::ociManifest)}}, manifest};
    }
    const std::string blobPrefix = "/v2/app/blobs/";
    if (request.target.rfind(blobPrefix, 0) == 0) {
      const std::lock_guard lock(mutex);
      ++registryBlobRequests;
      // The registry never serves a blob itself: "/v2/app/blobs/" followed by a digest becomes
      // "/storage/" and the same digest on the other host.
      return HttpResponse{307, {{"Location", storage.base() + "/storage/" + request.target.substr(blobPrefix.size())}}, ""};
    }
    return HttpResponse{404, {}, ""};
  });
  realm = registry.base() + "/token";

  const auto root = testing::makeTemporaryFolder("mirn-redirect");
  auto content = std::make_shared<ContentStore>(root / "content");
  OciImageStore store(root, content);
  // An image reference starts with host and port, without a scheme.
  const auto host = registry.base().substr(std::string("http://").size());
  const auto record = store.pull(host + "/app:latest", std::nullopt, true);

  EXPECT_TRUE(content->contains(Sha256::of(layer)));
  // The size is that of the gzip layer plus the configuration; the manifest's own bytes are not
  // counted.
  EXPECT_EQ(record.sizeFor(Platform::host()), static_cast<std::int64_t>(layer.size() + config.size()));
  const std::lock_guard lock(mutex);
  // One request each for the configuration and the layer. Together with the stored layer this
  // shows that the redirect was followed; without that, an empty list of authorizations would
  // prove nothing.
  EXPECT_EQ(registryBlobRequests, 2);
  EXPECT_TRUE(storageAuthorizations.empty());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace mirn::runtime
