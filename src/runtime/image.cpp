/*
 * Answers questions about one stored image from the descriptors and manifests its record already
 * holds, and opens blobs in the content folder. A platform is resolved in two steps: the index
 * gives a digest, and the digest gives the manifest. Failed lookups throw RuntimeError naming the
 * reference.
 */
#include "runtime/image.h"

#include <fcntl.h>

#include <algorithm>

#include "platform/file_contents.h"
#include "runtime/errors.h"

namespace mirn::runtime {

ImageRecord::ImageRecord(std::string reference, Descriptor descriptor, std::vector<Descriptor> index,
                         std::map<std::string, ImageManifest> manifests, std::optional<OwnFolder> content)
    : reference_(std::move(reference)),
      descriptor_(std::move(descriptor)),
      index_(std::move(index)),
      manifests_(std::move(manifests)),
      content_(std::move(content)) {}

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
  // A platform missing from the index throws unsupported here; one that is listed but whose
  // manifest isn't held gets notFound below.
  const auto digest = descriptorFor(platform).digest;
  const auto found = manifests_.find(digest);
  if (found == manifests_.end()) {
    throw RuntimeError(RuntimeErrorCode::notFound,
                       "Image " + reference_ + " was not pulled for platform " + platform.text());
  }
  // Refers into this record's map, so it must not outlive the record.
  return found->second;
}

std::int64_t ImageRecord::sizeFor(const Platform& platform) const {
  const auto& manifest = manifestFor(platform);
  // A config of 1000 bytes with layers of 5000 and 7000 gives 13000; a layer listed twice counts
  // twice.
  std::int64_t size = manifest.config.size;
  for (const auto& layer : manifest.layers) size += layer.size;
  return size;
}

UniqueFd ImageRecord::openBlob(const std::string& digest) const {
  const std::string name = blobFileName(digest);
  std::optional<UniqueFd> opened;
  if (content_) opened = content_->openFileIfPresent(name, O_RDONLY);
  if (!opened) throw RuntimeError(RuntimeErrorCode::notFound, "Content " + digest + " of " + reference_ + " not found");
  return std::move(*opened);
}

std::optional<std::string> ImageRecord::readBlobUpTo(const std::string& digest, std::size_t limit) const {
  const UniqueFd blob = openBlob(digest);
  // openBlob throws when content_ is empty, so it must run before this unchecked dereference.
  return readOpenFileUpTo(blob.get(), content_->pathOf(blobFileName(digest)), limit);
}

}  // namespace mirn::runtime
