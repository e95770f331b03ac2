// Pushes blobs and manifests to a registry as they are, for images that the
// image tools refuse or normalise.
#pragma once

#include <string>
#include <vector>

#include "runtime/oci_types.h"

namespace mirn::testing {

struct LayerBlob {
  std::string bytes;
  std::string mediaType;
};

class RegistryUploader {
 public:
  explicit RegistryUploader(std::string host);

  runtime::Descriptor pushBlob(const std::string& repository, const std::string& bytes, const std::string& mediaType);
  runtime::Descriptor pushManifest(const std::string& repository, const std::string& reference,
                                   const std::string& mediaType, const std::string& bytes);
  // A config for `platform` and a manifest of `layers`, in the OCI or the
  // Docker form after `manifestMediaType`; tagged `tag` when not empty.
  runtime::Descriptor pushImage(const std::string& repository, const std::string& tag,
                                const std::vector<LayerBlob>& layers, const runtime::Platform& platform,
                                const std::string& manifestMediaType);
  // A manifest of `config` (the bytes as given) and `layers`, tagged `tag`
  // when not empty.
  runtime::Descriptor pushImageWithConfig(const std::string& repository, const std::string& tag, const std::string& config,
                                          const std::vector<LayerBlob>& layers, const std::string& manifestMediaType);
  // An index (or Docker manifest list) of `manifests`, tagged `tag`.
  runtime::Descriptor pushIndex(const std::string& repository, const std::string& tag,
                                const std::vector<runtime::Descriptor>& manifests, const std::string& mediaType);

 private:
  std::string host_;
};

}  // namespace mirn::testing
