#include "runtime/image.h"

#include <algorithm>

#include "runtime/errors.h"

namespace mirn::runtime {

ImageRecord::ImageRecord(std::string reference, Descriptor descriptor, std::vector<Descriptor> index,
                         std::map<std::string, ImageManifest> manifests, std::filesystem::path blobRoot)
    : reference_(std::move(reference)),
      descriptor_(std::move(descriptor)),
      index_(std::move(index)),
      manifests_(std::move(manifests)),
      blobRoot_(std::move(blobRoot)) {}

ImageRecord ImageRecord::withReference(std::string reference) const {
  auto copy = *this;
  copy.reference_ = std::move(reference);
  return copy;
}

Descriptor ImageRecord::descriptorFor(const Platform& platform) const {
  const auto found = std::find_if(index_.begin(), index_.end(), [&](const Descriptor& candidate) {
    return candidate.platform && platformMatches(platform, *candidate.platform);
  });
  if (found == index_.end()) {
    throw RuntimeError(RuntimeErrorCode::unsupported,
                       "Image " + reference_ + " has no manifest for platform " + platform.text());
  }
  return *found;
}

const ImageManifest& ImageRecord::manifestFor(const Platform& platform) const {
  const auto digest = descriptorFor(platform).digest;
  const auto found = manifests_.find(digest);
  if (found == manifests_.end()) {
    throw RuntimeError(RuntimeErrorCode::notFound,
                       "Image " + reference_ + " was not pulled for platform " + platform.text());
  }
  return found->second;
}

std::int64_t ImageRecord::sizeFor(const Platform& platform) const {
  const auto& manifest = manifestFor(platform);
  std::int64_t size = manifest.config.size;
  for (const auto& layer : manifest.layers) size += layer.size;
  return size;
}

std::filesystem::path ImageRecord::blobPath(const std::string& digest) const {
  const auto parsed = parseDigest(digest);
  return blobRoot_ / parsed.algorithm / parsed.hex;
}

}  // namespace mirn::runtime
