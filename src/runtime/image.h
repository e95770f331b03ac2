// An image as the image store holds it, and the stores that hold and unpack
// images.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/own_folder.h"
#include "platform/unique_fd.h"
#include "runtime/oci_types.h"

namespace mirn::runtime {

// The parts of one platform's image manifest.
struct ImageManifest {
  Descriptor config;
  std::vector<Descriptor> layers;
};

// One reference in the image store: its top-level descriptor (an index or a
// single manifest), the index of its platform manifests, and the manifest of
// the platform it was read for, keyed by digest, when the store holds it;
// its blobs are read from the content store's folder (`content`; none for a
// record that no store holds).
class ImageRecord {
 public:
  ImageRecord(std::string reference, Descriptor descriptor, std::vector<Descriptor> index,
              std::map<std::string, ImageManifest> manifests, std::optional<OwnFolder> content);

  const std::string& reference() const { return reference_; }
  // The same image under another reference.
  ImageRecord withReference(std::string reference) const;
  const Descriptor& descriptor() const { return descriptor_; }
  // For a single manifest, a one-entry index carrying its config's platform.
  const std::vector<Descriptor>& index() const { return index_; }
  // The first manifest of the index for `platform`; `unsupported` when none
  // matches (a descriptor without a platform never does).
  Descriptor descriptorFor(const Platform& platform) const;
  // The manifest for `platform`; `notFound` when its blobs were never pulled.
  const ImageManifest& manifestFor(const Platform& platform) const;
  // Bytes of the config and the layers of the manifest for `platform`.
  std::int64_t sizeFor(const Platform& platform) const;
  // The blob of `digest`, opened for reading from the content store's
  // folder one part at a time without following a link: a link, a FIFO or
  // anything but a regular file there (or above it) fails naming it, so what
  // is read is the store's own blob, never what a link put in place of a
  // folder leads to. notFound when the record has no store or the store
  // lacks the blob.
  UniqueFd openBlob(const std::string& digest) const;
  // The blob's bytes when it holds at most `limit` of them, else nothing
  // (it is then never read past `limit` + 1 bytes); opened as openBlob.
  std::optional<std::string> readBlobUpTo(const std::string& digest, std::size_t limit) const;

 private:
  std::string reference_;
  Descriptor descriptor_;
  std::vector<Descriptor> index_;
  std::map<std::string, ImageManifest> manifests_;
  std::optional<OwnFolder> content_;
};

// Called with the bytes fetched so far and the bytes to fetch in all.
using PullProgress = std::function<void(std::int64_t fetched, std::int64_t total)>;

class ImageStore {
 public:
  virtual ~ImageStore() = default;

  // The stored record of `reference`, with the host's manifest; `notFound`
  // when the store has none, or none that reads back with that manifest.
  virtual ImageRecord get(const std::string& reference) = 0;
  // Fetches `reference` anonymously for `platform` (the host's when absent),
  // over plain http when `insecure`, and records it under `reference`; the
  // record holds that platform's manifest. A stop requested through `stop`
  // ends the pull soon with an error.
  virtual ImageRecord pull(const std::string& reference, const std::optional<Platform>& platform, bool insecure,
                           const PullProgress& progress = {}, int maxConcurrentDownloads = 3,
                           std::stop_token stop = {}) = 0;
  // Records the image of `existing` under `newReference` too.
  virtual ImageRecord tag(const std::string& existing, const std::string& newReference) = 0;
};

// Makes a root filesystem of an image's layers in one file.
class Unpacker {
 public:
  virtual ~Unpacker() = default;

  // Leaves a complete filesystem for `platform`'s manifest as the file
  // `name` of `folder`: everything it makes, writes and removes is reached
  // from the folder's descriptor, never through a link. A stop requested
  // through `stop` ends the unpack soon with RuntimeError (internal)
  // `kUnpackStopped` of errors.h, and nothing of it is left behind.
  virtual void unpack(const ImageRecord& record, const Platform& platform, const OwnFolder& folder,
                      const std::string& name, std::stop_token stop = {}) = 0;
};

}  // namespace mirn::runtime
