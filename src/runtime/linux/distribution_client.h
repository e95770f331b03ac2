// A client of one repository on an OCI Distribution registry, over libcurl:
// anonymous bearer tokens, manifests by tag or digest, blobs streamed into
// the content store with their size and digest checked. Every transfer keeps
// to the client's limits and ends soon after a stop is requested.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/image.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/transfer_limits.h"
#include "runtime/oci_types.h"

namespace mirn::runtime {

struct FetchedManifest {
  std::string bytes;
  std::string mediaType;
  std::string digest;  // of the bytes received
};

class DistributionClient {
 public:
  // `host` is the registry's "name[:port]"; `insecure` speaks plain http,
  // else https checked against the system's certificate authorities. A stop
  // requested through `stop` ends the running transfer with a RegistryError.
  DistributionClient(std::string host, std::string repository, bool insecure, TransferLimits limits = {},
                     std::stop_token stop = {});
  ~DistributionClient();
  DistributionClient(const DistributionClient&) = delete;
  DistributionClient& operator=(const DistributionClient&) = delete;

  // A manifest or index by tag or by digest; a digest must match the bytes.
  FetchedManifest fetchManifest(const std::string& tagOrDigest);
  // Fetches `blobs` into `store`, at most `maxConcurrent` at a time. The
  // first failure ends all transfers and is thrown; blobs completed before it
  // stay in the store.
  void fetchBlobs(const std::vector<Descriptor>& blobs, ContentStore& store, int maxConcurrent,
                  const PullProgress& progress);

  struct Response;

 private:
  std::string url(const std::string& path) const;
  Response get(const std::string& url, const std::string& accept);
  void authenticate();

  std::string base_;
  std::string repository_;
  TransferLimits limits_;
  std::stop_token stop_;
  std::optional<std::string> token_;
  bool authenticated_ = false;
};

}  // namespace mirn::runtime
