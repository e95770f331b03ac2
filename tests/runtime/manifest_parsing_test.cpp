// Registry documents and the image store's state file with hostile contents:
// each is refused with the runtime's error, never ends the process.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/uuid.h"
#include "runtime/errors.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/image_json.h"
#include "runtime/linux/manifest_parsing.h"
#include "runtime/linux/oci_image_store.h"

namespace mirn::runtime {
namespace {

// The accepted form: the lowercase algorithm name and 64 lowercase hex digits.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Both arguments are pasted into the JSON unescaped, so they must not hold quotes or backslashes.
std::string indexWith(const std::string& mediaType, const std::string& digest) {
  return R"({"schemaVersion": 2, "manifests": [{"mediaType": ")" + mediaType + R"(", "digest": ")" + digest +
         R"(", "size": 10, "platform": {"os": "linux", "architecture": "amd64"}}]})";
}

TEST(ManifestParsingTest, EveryIndexEntryNeedsASha256Digest) {
  EXPECT_EQ(parseIndex(indexWith("application/vnd.oci.image.manifest.v1+json", kDigest)).size(), 1u);
  for (const std::string mediaType : {"application/vnd.oci.image.manifest.v1+json", "application/x-unknown"}) {
    // Steps out of the folder, a prefix within a prefix, uppercase hex, another algorithm at its
    // proper length, and nothing at all. Each is tried with an unknown media type too: an entry of
    // a type the runtime does not know still has its digest checked.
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
  // 1e400 is valid JSON syntax, but the largest double is about 1.8e308. The overflow has to
  // surface as invalidArgument wherever it stands: in a field that is used, under the unknown key
  // `x`, or where a text is expected.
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

// For example, nested(3) is "[[[]]]": valid JSON, as deep as asked and nearly free of content.
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

// Each parser with the document around an extra value `x`.
std::vector<std::function<void(const std::string& x)>> everyParser() {
  // `x` is pasted in as raw JSON, so it must be a complete value. The fields around it are well
  // formed, so a refusal comes from `x` alone.
  return {[](const std::string& x) {
            parseManifest(R"({"config": {"mediaType": "application/vnd.oci.image.config.v1+json", "digest": ")" + kDigest +
                          R"(", "size": 10}, "layers": [], "x": )" + x + "}");
          },
          [](const std::string& x) { parseIndex(R"({"manifests": [], "x": )" + x + "}"); },
          [](const std::string& x) { parseConfigPlatform(R"({"os": "linux", "architecture": "amd64", "x": )" + x + "}"); },
          [](const std::string& x) { statedMediaType(R"({"mediaType": "application/x-unknown", "x": )" + x + "}"); }};
}

TEST(ManifestParsingTest, TheStatedMediaTypeIsTheTextTheBodyStates) {
  EXPECT_EQ(statedMediaType(R"({"mediaType": "application/vnd.oci.image.index.v1+json", "manifests": []})"),
            "application/vnd.oci.image.index.v1+json");
  // A missing field, a number and a document that is no object are answered with no media type,
  // not with an error.
  for (const std::string json : {R"({"manifests": []})", R"({"mediaType": 2})", R"(["mediaType"])"}) {
    EXPECT_EQ(statedMediaType(json), std::nullopt) << json;
  }
}

TEST(ManifestParsingTest, DocumentsBeyondTheDepthOrSizeBoundAreRefusedBeforeParsing) {
  // The quotes alone take this past the bound, and it nests no arrays, so only the size check can
  // refuse it.
  const std::string tooLarge = "\"" + std::string(kMaxImageJsonBytes, 'x') + "\"";
  // The first value is the smallest one refused: its arrays sit inside the document's own object,
  // one level more than the bound. At 200000 levels a parser that recursed once per level could
  // run out of stack, so the depth has to be known before parsing.
  const std::vector<std::pair<std::string, std::string>> refused{
      {nested(kMaxImageJsonDepth), "nests deeper than 64 levels"},
      {nested(200000), "nests deeper than 64 levels"},
      {tooLarge, "is larger than 4 MiB"}};
  for (const auto& parse : everyParser()) {
    for (const auto& [value, text] : refused) {
      try {
        parse(value);
        ADD_FAILURE() << text;
      } catch (const RuntimeError& error) {
        EXPECT_EQ(error.code(), RuntimeErrorCode::invalidArgument) << error.what();
        EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
      }
    }
    // The document's own level and brackets inside strings do not count.
    EXPECT_NO_THROW(parse(nested(kMaxImageJsonDepth - 1)));
    // The escaped quote does not end the first string, so the brackets after it are still text.
    // The second string holds 200 opening brackets, far past the bound if they were counted.
    EXPECT_NO_THROW(parse(R"(["]]]]\"[[[[", ")" + std::string(200, '[') + R"("])"));
  }
}

TEST(ManifestParsingTest, AStateFileWithANumberBeyondADoubleIsDamaged) {
  const auto root = std::filesystem::temp_directory_path() / ("mirn-images-" + Uuid::random().text());
  {
    OciImageStore store(root, std::make_shared<ContentStore>(root / "content"));
    // Written after the store is built, so the damage has to be noticed when `get` needs the file.
    std::ofstream(root / "state.json") << R"({"references": {"docker.io/library/web:1": {"size": 1e400}}})";
    try {
      store.get("web:1");
      ADD_FAILURE();
    } catch (const RuntimeError& error) {
      // Internal and not invalidArgument: the bad number is in the store's own file, while the
      // caller's reference is fine.
      EXPECT_EQ(error.code(), RuntimeErrorCode::internal) << error.what();
    }
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace mirn::runtime
