#include "runtime/linux/oci_image_store.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <system_error>

#include "platform/json_coding.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"
#include "runtime/errors.h"
#include "runtime/linux/distribution_client.h"
#include "runtime/linux/image_json.h"
#include "runtime/linux/manifest_parsing.h"

namespace mirn::runtime {

namespace {

// One reference and descriptor per image the store holds.
constexpr std::size_t kMaxStateFileBytes = 16 * 1024 * 1024;

// Holds an exclusive flock(2) on the store's lock file, so that engine
// processes sharing the store replace state.json one at a time.
class StateLock {
 public:
  StateLock(const OwnFolder& folder, const std::string& name) : fd_(folder.openFile(name, O_RDWR | O_CREAT)) {
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "Cannot lock " + folder.pathOf(name).string());
      }
    }
  }

 private:
  UniqueFd fd_;
};

struct StateFile {
  std::map<std::string, Descriptor> references;
};

// The pull takes a manifest or index for what its own body states, so the
// stored one reads back as the type `descriptor` declares only when its body
// states no other.
void checkStatedType(const Descriptor& descriptor, std::string_view body) {
  const auto stated = statedMediaType(body);
  if (stated && *stated != descriptor.mediaType) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument, descriptor.digest + " is declared as " +
                                                              printableText(descriptor.mediaType) + " but is " +
                                                              printableText(*stated));
  }
}

}  // namespace
}  // namespace mirn::runtime

namespace mirn {
template <>
struct Coding<runtime::StateFile> {
  static runtime::StateFile decode(const Decoder& d) {
    return {d.decodeIfPresent<std::map<std::string, runtime::Descriptor>>("references").value_or(
        std::map<std::string, runtime::Descriptor>{})};
  }
  static void encode(Encoder& e, const runtime::StateFile& state) { e.encode("references", state.references); }
};
}  // namespace mirn

namespace mirn::runtime {

OciImageStore::OciImageStore(OwnFolder root, std::shared_ptr<ContentStore> content, TransferLimits limits)
    : root_(std::move(root)), content_(std::move(content)), limits_(limits) {}

OciImageStore::OciImageStore(const std::filesystem::path& root, std::shared_ptr<ContentStore> content,
                             TransferLimits limits)
    : OciImageStore(OwnFolder::resolve(root), std::move(content), limits) {}

std::map<std::string, Descriptor> OciImageStore::readReferences() const {
  std::optional<std::string> text;
  try {
    text = root_.readFileIfPresent("state.json", kMaxStateFileBytes);
    if (!text) return {};
  } catch (const std::system_error& error) {
    throw RuntimeError(RuntimeErrorCode::internal, "The image store's state.json cannot be read: " + std::string(error.what()));
  }
  try {
    return decodeJson<StateFile>(*text, DateStrategy::iso8601).references;
  } catch (const DecodeError& error) {
    throw RuntimeError(RuntimeErrorCode::internal, "The image store's state.json is damaged: " + std::string(error.what()));
  }
}

void OciImageStore::recordReference(const std::string& canonical, const Descriptor& descriptor) {
  const std::lock_guard guard(mutex_);
  const StateLock lock(root_, "state.lock");
  StateFile state{readReferences()};
  state.references[canonical] = Descriptor{descriptor.mediaType, descriptor.digest, descriptor.size, std::nullopt};
  root_.writeFile("state.json", encodeJson(state, DateStrategy::iso8601, {.pretty = true, .sortedKeys = true}));
}

ImageRecord OciImageStore::load(const std::string& canonical, const Descriptor& descriptor,
                                const Platform& platform) const {
  const auto top = content_->read(descriptor.digest, kMaxImageJsonBytes);
  checkStatedType(descriptor, top);
  std::map<std::string, ImageManifest> manifests;
  std::vector<Descriptor> index;
  if (media_types::isIndex(descriptor.mediaType)) {
    index = parseIndex(top);
    // Only the entry the platform chooses: the others may name any blob of
    // the store, another image's layer of gigabytes included.
    const auto chosen = std::find_if(index.begin(), index.end(), [&](const Descriptor& entry) {
      return entry.platform && platformMatches(platform, *entry.platform);
    });
    if (chosen != index.end() && media_types::isManifest(chosen->mediaType) && content_->contains(chosen->digest)) {
      const auto body = content_->read(chosen->digest, kMaxImageJsonBytes);
      checkStatedType(*chosen, body);
      auto manifest = parseManifest(body);
      if (content_->contains(manifest.config.digest)) {
        parseConfigPlatform(content_->read(manifest.config.digest, kMaxImageJsonBytes));
      }
      manifests.emplace(chosen->digest, std::move(manifest));
    }
  } else {
    auto manifest = parseManifest(top);
    const auto platform = parseConfigPlatform(content_->read(manifest.config.digest, kMaxImageJsonBytes));
    index.push_back(Descriptor{descriptor.mediaType, descriptor.digest, descriptor.size, platform});
    manifests.emplace(descriptor.digest, std::move(manifest));
  }
  return ImageRecord(canonical, descriptor, std::move(index), std::move(manifests), content_->folder());
}

ImageRecord OciImageStore::get(const std::string& reference) {
  const auto location = locateImage(reference);
  const auto references = [&] {
    const std::lock_guard guard(mutex_);
    return readReferences();
  }();
  const auto found = references.find(location.canonical);
  if (found == references.end()) throw RuntimeError(RuntimeErrorCode::notFound, "Image not found: " + reference);
  // A record counts only when it reads back with this machine's manifest by
  // the rules of a pull; any other (one an older engine recorded, say) counts
  // as absent, so that the next pull fetches the image again.
  try {
    auto record = load(found->first, found->second, Platform::host());
    record.manifestFor(Platform::host());
    return record;
  } catch (const std::exception& error) {
    throw RuntimeError(RuntimeErrorCode::notFound,
                       "Image not found: " + reference + " (its stored record does not read back: " + error.what() + ")");
  }
}

ImageRecord OciImageStore::pull(const std::string& reference, const std::optional<Platform>& platform, bool insecure,
                                const PullProgress& progress, int maxConcurrentDownloads, std::stop_token stop) {
  const auto location = locateImageToPull(reference);
  const auto wanted = platform.value_or(Platform::host());
  DistributionClient client(location.host, location.repository, insecure, limits_, std::move(stop));

  const auto top = client.fetchManifest(location.tagOrDigest);
  const Descriptor topDescriptor{top.mediaType, top.digest, static_cast<std::int64_t>(top.bytes.size()), std::nullopt};
  auto manifestBytes = top.bytes;
  if (media_types::isIndex(top.mediaType)) {
    const auto index = parseIndex(top.bytes);
    const auto chosen = std::find_if(index.begin(), index.end(), [&](const Descriptor& entry) {
      return entry.platform && platformMatches(wanted, *entry.platform);
    });
    if (chosen == index.end()) {
      throw RuntimeError(RuntimeErrorCode::unsupported,
                         "Image " + reference + " has no manifest for platform " + wanted.text());
    }
    checkImageJsonSize(*chosen, "image manifest");
    const auto child = client.fetchManifest(chosen->digest);
    // The manifest's own body says what it is; an entry that declares another
    // type would not read back, so the pull ends here.
    if (child.mediaType != chosen->mediaType) {
      throw RuntimeError(RuntimeErrorCode::invalidArgument,
                         "The index of " + reference + " declares " + printableText(chosen->mediaType) + " for " +
                             chosen->digest + ", but that manifest is " + child.mediaType);
    }
    if (!media_types::isManifest(child.mediaType)) {
      throw RuntimeError(RuntimeErrorCode::unsupported, "Nested image indexes are not supported: " + reference);
    }
    manifestBytes = child.bytes;
    content_->write(child.bytes, child.digest);
  }
  const auto manifest = parseManifest(manifestBytes);
  checkImageJsonSize(manifest.config, "image config");
  std::vector<Descriptor> missing;
  for (const auto& blob : {std::vector<Descriptor>{manifest.config}, manifest.layers}) {
    for (const auto& descriptor : blob) {
      const bool queued = std::any_of(missing.begin(), missing.end(),
                                      [&](const Descriptor& other) { return other.digest == descriptor.digest; });
      if (!queued && !content_->contains(descriptor.digest)) missing.push_back(descriptor);
    }
  }
  client.fetchBlobs(missing, *content_, maxConcurrentDownloads, progress);
  content_->write(top.bytes, top.digest);
  // Read back before it is recorded: an image the store cannot read with
  // the manifest for `wanted` is never recorded under the reference.
  auto record = load(location.canonical, topDescriptor, wanted);
  record.manifestFor(wanted);
  recordReference(location.canonical, topDescriptor);
  return record;
}

ImageRecord OciImageStore::tag(const std::string& existing, const std::string& newReference) {
  const auto record = get(existing);
  const auto location = locateImage(newReference);
  recordReference(location.canonical, record.descriptor());
  return load(location.canonical, record.descriptor(), Platform::host());
}

}  // namespace mirn::runtime
