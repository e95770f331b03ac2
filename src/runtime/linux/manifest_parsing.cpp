/*
 * Reads image indexes, manifests and configs from JSON text that comes from outside. Each parser
 * runs checkImageJson on the raw text first, then decodes it inside decoded, so malformed input
 * surfaces as a RuntimeError. Digests are checked before a descriptor is returned.
 */
#include "runtime/linux/manifest_parsing.h"

#include "platform/json_coding.h"
#include "runtime/errors.h"
#include "runtime/linux/image_json.h"
#include "runtime/linux/layer_applier.h"

namespace mirn::runtime {

namespace {

// Translates DecodeError alone; other exceptions from `work` pass through unchanged.
template <class Work>
auto decoded(std::string_view what, Work work) {
  try {
    return work();
  } catch (const DecodeError& error) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument, "Invalid " + std::string(what) + ": " + error.what());
  }
}

}  // namespace

std::vector<Descriptor> parseIndex(std::string_view json) {
  checkImageJson(json, "image index");
  auto index = decoded("image index", [&] {
    const auto document = parseJson(json);
    return JsonDecoder(document, "", DateStrategy::iso8601).decode<std::vector<Descriptor>>("manifests");
  });
  // Every entry, whatever its media type: a digest ends up in paths of the
  // content and snapshot stores.
  for (const auto& entry : index) parseDigest(entry.digest);
  return index;
}

ImageManifest parseManifest(std::string_view json) {
  checkImageJson(json, "image manifest");
  auto manifest = decoded("image manifest", [&] {
    const auto document = parseJson(json);
    const JsonDecoder decoder(document, "", DateStrategy::iso8601);
    // A manifest without "layers" gets an empty list rather than an error.
    return ImageManifest{decoder.decode<Descriptor>("config"),
                         decoder.decodeIfPresent<std::vector<Descriptor>>("layers").value_or(std::vector<Descriptor>{})};
  });
  // The result is dropped: the call is here for its throw on a malformed digest.
  parseDigest(manifest.config.digest);
  for (const auto& layer : manifest.layers) {
    parseDigest(layer.digest);
    // One unknown layer type refuses the whole manifest, as unsupported rather than
    // invalidArgument, so callers can tell it from broken JSON.
    if (!isLayerMediaType(layer.mediaType)) {
      throw RuntimeError(RuntimeErrorCode::unsupported, "Unsupported layer media type: " + layer.mediaType);
    }
  }
  return manifest;
}

Platform parseConfigPlatform(std::string_view json) {
  checkImageJson(json, "image config");
  return decoded("image config", [&] { return decodeJson<Platform>(json, DateStrategy::iso8601); });
}

std::optional<std::string> statedMediaType(std::string_view json) {
  checkImageJson(json, "image manifest");
  const auto document = decoded("image manifest", [&] { return parseJson(json); });
  // The order matters: the key is sought only in an object and read only once present.
  // {"mediaType": 5} and [] both give nothing, not an error.
  if (!document.is_object() || !document.contains("mediaType") || !document["mediaType"].is_string()) {
    return std::nullopt;
  }
  return document["mediaType"].get<std::string>();
}

}  // namespace mirn::runtime
