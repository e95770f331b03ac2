// What a registry sends is bounded: manifests by 4 MiB, blobs by the size
// their descriptor declares.
#include <gtest/gtest.h>

#include "platform/json_coding.h"
#include "registry/loopback_http_server.h"
#include "registry/test_registry.h"
#include "runtime/errors.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/oci_image_store.h"
#include "runtime/linux/sha256.h"

namespace mirn::runtime {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;

// One loopback server plays two repositories: "huge" answers with an oversized manifest, "long"
// with a well-formed one whose layer blob is longer than declared. Both pulls have to throw.
TEST(RegistryLimitsTest, RefusesOversizedManifestsAndBlobs) {
  testing::clearProxyEnvironment();
  const std::string layer(1000, 'x');
  const std::string config = writeJson(Json{{"architecture", Platform::host().architecture}, {"os", "linux"}});
  // The layer's descriptor declares fewer bytes than the registry sends.
  const auto manifest = writeJson(Json{
      {"schemaVersion", 2},
      {"mediaType", media_types::ociManifest},
      {"config", {{"mediaType", media_types::ociConfig}, {"digest", Sha256::of(config)}, {"size", config.size()}}},
      {"layers", Json::array({{{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
                               {"digest", Sha256::of(layer.substr(0, 10))},
                               {"size", 10}}})}});
  // The handler captures by reference, so the strings it serves are declared before the server and
  // outlive it.
  testing::LoopbackHttpServer registry("127.0.0.1", [&](const HttpRequest& request) {
    if (request.target == "/v2/") return HttpResponse{200, {}, "{}"};
    // 5 MiB of spaces exceeds the 4 MiB bound, and the message checked below tells a refusal by
    // size from a parse error.
    if (request.target == "/v2/huge/manifests/latest") return HttpResponse{200, {}, std::string(5 * 1024 * 1024, ' ')};
    if (request.target == "/v2/long/manifests/latest") return HttpResponse{200, {}, manifest};
    if (request.target == "/v2/long/blobs/" + Sha256::of(config)) return HttpResponse{200, {}, config};
    // Must follow the exact match for the config, which shares this prefix. It sends 1000 bytes
    // where the descriptor says 10, and the declared digest is that of the first 10, so a reader
    // that merely stopped there would find a matching digest and miss the excess.
    if (request.target.rfind("/v2/long/blobs/", 0) == 0) return HttpResponse{200, {}, layer};
    return HttpResponse{404, {}, ""};
  });
  // An image reference starts with host and port, without the scheme.
  const auto host = registry.base().substr(std::string("http://").size());
  const auto root = testing::makeTemporaryFolder("mirn-limits");
  auto content = std::make_shared<ContentStore>(root / "content");
  OciImageStore store(root, content);

  try {
    store.pull(host + "/huge:latest", std::nullopt, true);
    FAIL() << "an oversized manifest was read";
  } catch (const RegistryError& error) {
    EXPECT_NE(std::string(error.what()).find("larger than 4 MiB"), std::string::npos) << error.what();
  }
  try {
    store.pull(host + "/long:latest", std::nullopt, true);
    FAIL() << "a blob longer than its descriptor was accepted";
  } catch (const RuntimeError& error) {
    EXPECT_NE(std::string(error.what()).find("larger than its size"), std::string::npos) << error.what();
  }
  // The refused blob must leave no partial file behind. is_empty throws when the folder is absent,
  // so this also needs the store to have created it.
  EXPECT_TRUE(std::filesystem::is_empty(root / "content" / "ingest"));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace mirn::runtime
