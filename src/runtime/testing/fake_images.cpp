/*
 * Stands in for the image store and the unpacker, with records kept in a map and digests hashed
 * from plain strings. Each double guards its data with one mutex and notes a call before it can
 * block or fail, so failed calls show up in the recorded lists too. Gates are passed with the
 * mutex released, which lets a test add records, script failures or read the calls while one is
 * held.
 */
#include "runtime/testing/fake_images.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/unique_fd.h"
#include "runtime/errors.h"
#include "runtime/linux/sha256.h"

namespace mirn::runtime::testing {

namespace {

// Gives a platform that differs from the host on every machine: an s390x host gets ppc64le, any
// other host gets s390x.
Platform otherThanHost() {
  return Platform{"linux", Platform::host().architecture == "s390x" ? "ppc64le" : "s390x"};
}

// Null when nothing is scripted for `key`. The entry is left in place, which is why a scripted
// failure repeats on every later call.
std::exception_ptr failureFor(const std::map<std::string, std::exception_ptr>& failures, const std::string& key) {
  const auto found = failures.find(key);
  return found == failures.end() ? nullptr : found->second;
}

}  // namespace

ImageRecord makeRecord(const std::string& reference, IndexPlatforms platforms, const std::string& seed) {
  // Every digest hashes a prefix plus this base. Two references made with seed "a" both get the
  // manifest digest of "manifest:a", while without a seed different references get different
  // digests.
  const auto base = seed.empty() ? reference : seed;
  const Descriptor manifest{std::string(media_types::ociManifest), Sha256::of("manifest:" + base), 400, std::nullopt};
  const ImageManifest parts{Descriptor{std::string(media_types::ociConfig), Sha256::of("config:" + base), 100, std::nullopt},
                            {Descriptor{"application/vnd.oci.image.layer.v1.tar+gzip", Sha256::of("layer:" + base),
                                        1000, std::nullopt}}};
  std::vector<Descriptor> index;
  // `host` yields two entries, the host's and a foreign one; `otherOnly` yields just the foreign
  // one; `none` yields a single manifest that names no platform.
  if (platforms == IndexPlatforms::host) index.push_back(Descriptor{manifest.mediaType, manifest.digest, manifest.size, Platform::host()});
  if (platforms != IndexPlatforms::none) {
    index.push_back(Descriptor{manifest.mediaType, Sha256::of("other:" + base), manifest.size, otherThanHost()});
  }
  if (platforms == IndexPlatforms::none) index.push_back(manifest);
  const Descriptor top{std::string(media_types::ociIndex), Sha256::of("index:" + base), 300, std::nullopt};
  return ImageRecord(reference, top, index, {{manifest.digest, parts}}, std::nullopt);
}

void FakeImageStore::add(const ImageRecord& record) {
  const std::lock_guard lock(mutex_);
  records_.insert_or_assign(record.reference(), record);
}

void FakeImageStore::failGet(const std::string& reference, std::exception_ptr error) {
  const std::lock_guard lock(mutex_);
  getFailures_[reference] = std::move(error);
}

void FakeImageStore::failPull(const std::string& reference, std::exception_ptr error) {
  const std::lock_guard lock(mutex_);
  pullFailures_[reference] = std::move(error);
}

void FakeImageStore::failTag(const std::string& newReference, std::exception_ptr error) {
  const std::lock_guard lock(mutex_);
  tagFailures_[newReference] = std::move(error);
}

void FakeImageStore::setPulledPlatforms(IndexPlatforms platforms) {
  const std::lock_guard lock(mutex_);
  pulledPlatforms_ = platforms;
}

ImageRecord FakeImageStore::get(const std::string& reference) {
  const std::lock_guard lock(mutex_);
  getCalls_.push_back(reference);
  // A scripted failure wins over a stored record.
  if (const auto error = failureFor(getFailures_, reference)) std::rethrow_exception(error);
  const auto found = records_.find(reference);
  if (found == records_.end()) throw RuntimeError(RuntimeErrorCode::notFound, "Image not found: " + reference);
  return found->second;
}

ImageRecord FakeImageStore::pull(const std::string& reference, const std::optional<Platform>& platform, bool insecure,
                                 const PullProgress&, int maxConcurrentDownloads, std::stop_token) {
  {
    const std::lock_guard lock(mutex_);
    pullCalls_.push_back(PullCall{reference, platform, insecure, maxConcurrentDownloads});
  }
  pullGate.pass();
  // Failures and records are looked up after the gate, so whatever a test changes while the pull
  // is held decides its outcome.
  const std::lock_guard lock(mutex_);
  if (const auto error = failureFor(pullFailures_, reference)) std::rethrow_exception(error);
  const auto found = records_.find(reference);
  if (found != records_.end()) return found->second;
  const auto record = makeRecord(reference, pulledPlatforms_);
  // Stored so that a later `get` or `tag` finds the image and a second pull returns the same
  // record.
  records_.insert_or_assign(reference, record);
  return record;
}

ImageRecord FakeImageStore::tag(const std::string& existing, const std::string& newReference) {
  const std::lock_guard lock(mutex_);
  tagCalls_.push_back(TagCall{existing, newReference});
  if (const auto error = failureFor(tagFailures_, newReference)) std::rethrow_exception(error);
  const auto found = records_.find(existing);
  if (found == records_.end()) throw RuntimeError(RuntimeErrorCode::notFound, "Image not found: " + existing);
  // The existing reference keeps its record; one already stored under the new reference is
  // replaced.
  const auto tagged = found->second.withReference(newReference);
  records_.insert_or_assign(newReference, tagged);
  return tagged;
}

std::vector<std::string> FakeImageStore::getCalls() const {
  const std::lock_guard lock(mutex_);
  return getCalls_;
}

std::vector<PullCall> FakeImageStore::pullCalls() const {
  const std::lock_guard lock(mutex_);
  return pullCalls_;
}

std::vector<TagCall> FakeImageStore::tagCalls() const {
  const std::lock_guard lock(mutex_);
  return tagCalls_;
}

void FakeUnpacker::failNext(std::exception_ptr error) {
  const std::lock_guard lock(mutex_);
  failures_.push_back(std::move(error));
}

void FakeUnpacker::unpack(const ImageRecord& record, const Platform& platform, const OwnFolder& folder,
                          const std::string& name, std::stop_token stop) {
  {
    const std::lock_guard lock(mutex_);
    calls_.push_back(UnpackCall{record.reference(), platform, folder.pathOf(name)});
  }
  // The token is checked again after the gate, so a stop requested earlier ends the unpack even if
  // the gate lets it through. A queued failure is not used up by a stopped call.
  if (!gate.pass(stop) || stop.stop_requested()) {
    const std::lock_guard lock(mutex_);
    ++stopped_;
    throw RuntimeError(RuntimeErrorCode::internal, kUnpackStopped);
  }
  std::exception_ptr failure;
  {
    const std::lock_guard lock(mutex_);
    if (!failures_.empty()) {
      // Taken off the queue under the lock, so each queued error is thrown by exactly one unpack.
      failure = failures_.front();
      failures_.erase(failures_.begin());
    }
  }
  if (failure) std::rethrow_exception(failure);
  // Comes before the file is opened, so an exception from here leaves no file behind.
  record.descriptorFor(platform);
  const UniqueFd file = folder.openFile(name, O_WRONLY | O_CREAT | O_TRUNC);
  // The content names the reference, so a test can tell from the file which image was unpacked.
  const std::string bytes = "filesystem of " + record.reference() + "\n";
  if (::write(file.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::system_error(errno, std::generic_category(), "Cannot write " + folder.pathOf(name).string());
  }
}

std::vector<UnpackCall> FakeUnpacker::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeUnpacker::stopped() const {
  const std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace mirn::runtime::testing
