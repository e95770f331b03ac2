// Registry documents and the image store's state file with hostile contents:
// each is refused with the runtime's error, never ends the process.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/uuid.h"
#include "runtime/errors.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/manifest_parsing.h"
#include "runtime/linux/oci_image_store.h"

namespace mirn::runtime {
namespace {

const std::string kDigest = "sha256:" + std::string(64, 'a');

std::string indexWith(const std::string& mediaType, const std::string& digest) {
  return R"({"schemaVersion": 2, "manifests": [{"mediaType": ")" + mediaType + R"(", "digest": ")" + digest +
         R"(", "size": 10, "platform": {"os": "linux", "architecture": "amd64"}}]})";
}

TEST(ManifestParsingTest, EveryIndexEntryNeedsASha256Digest) {
  EXPECT_EQ(parseIndex(indexWith("application/vnd.oci.image.manifest.v1+json", kDigest)).size(), 1u);
  for (const std::string mediaType : {"application/vnd.oci.image.manifest.v1+json", "application/x-unknown"}) {
    for (const std::string& digest : std::vector<std::string>{"sha256:../../x", "shasha256:256:../x", "sha256:" + std::string(64, 'A'),
                                     "sha512:" + std::string(128, 'a'), std::string()}) {
      try {
        parseIndex(indexWith(mediaType, digest));
        ADD_FAILURE() << mediaType << " " << digest;
      } catch (const RuntimeError& error) {
        EXPECT_EQ(error.code(), RuntimeErrorCode::invalidArgument) << error.what();
      }
    }
  }
}

TEST(ManifestParsingTest, ANumberBeyondADoubleIsAnInvalidDocument) {
  const std::string manifest = R"({"config": {"mediaType": "application/vnd.oci.image.config.v1+json", "digest": ")" +
                               kDigest + R"(", "size": 1e400}, "layers": []})";
  for (const auto& parse : std::vector<std::function<void()>>{[&] { parseManifest(manifest); },
                                                              [] { parseIndex(R"({"manifests": [], "x": 1e400})"); },
                                                              [] { parseConfigPlatform(R"({"os": 1e400})"); }}) {
    try {
      parse();
      ADD_FAILURE();
    } catch (const RuntimeError& error) {
      EXPECT_EQ(error.code(), RuntimeErrorCode::invalidArgument) << error.what();
    }
  }
}

TEST(ManifestParsingTest, AStateFileWithANumberBeyondADoubleIsDamaged) {
  const auto root = std::filesystem::temp_directory_path() / ("mirn-images-" + Uuid::random().text());
  {
    OciImageStore store(root, std::make_shared<ContentStore>(root / "content"));
    std::ofstream(root / "state.json") << R"({"references": {"docker.io/library/web:1": {"size": 1e400}}})";
    try {
      store.get("web:1");
      ADD_FAILURE();
    } catch (const RuntimeError& error) {
      EXPECT_EQ(error.code(), RuntimeErrorCode::internal) << error.what();
    }
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace mirn::runtime
