// The image store: references recorded in state.json (reference → top-level
// descriptor), their manifests, configs and layers in a content store, and
// pulls through the Distribution client.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/own_folder.h"
#include "runtime/image.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/transfer_limits.h"

namespace mirn::runtime {

// Where a reference's image lives: `canonical` is the reference's canonical
// text, the store's key.
struct RegistryLocation {
  std::string canonical;
  std::string host;        // the Distribution API host, "name[:port]"
  std::string repository;  // the path below /v2/
  std::string tagOrDigest;
  std::string domain;  // the registry as the reference names it
  std::string tag;     // "latest" when the reference names none
};

// Normalises `reference`; a reference that does not parse fails with
// invalidArgument. Lookups in the store go by it.
RegistryLocation locateImage(const std::string& reference);
// locateImage, and then every part that goes into a registry URL must follow
// the distribution reference grammar (see reference_grammar.h), else the
// reference fails with invalidArgument before any request is made.
RegistryLocation locateImageToPull(const std::string& reference);

class OciImageStore final : public ImageStore {
 public:
  // Opens the store in the folder `root` over `content`. Every pull keeps
  // to `limits`. Its files (state.json, state.lock) are reached from the
  // folder's descriptor, never through a link.
  OciImageStore(OwnFolder root, std::shared_ptr<ContentStore> content, TransferLimits limits = {});
  // The same over the folder `root` resolves to, made when missing.
  OciImageStore(const std::filesystem::path& root, std::shared_ptr<ContentStore> content, TransferLimits limits = {});

  ImageRecord get(const std::string& reference) override;
  ImageRecord pull(const std::string& reference, const std::optional<Platform>& platform, bool insecure,
                   const PullProgress& progress = {}, int maxConcurrentDownloads = 3,
                   std::stop_token stop = {}) override;
  ImageRecord tag(const std::string& existing, const std::string& newReference) override;

 private:
  std::map<std::string, Descriptor> readReferences() const;
  void recordReference(const std::string& canonical, const Descriptor& descriptor);
  // The record with the manifest `platform` chooses, when the store holds
  // it; no other entry of an index is read.
  ImageRecord load(const std::string& canonical, const Descriptor& descriptor, const Platform& platform) const;

  OwnFolder root_;
  std::shared_ptr<ContentStore> content_;
  TransferLimits limits_;
  std::mutex mutex_;
};

}  // namespace mirn::runtime
