#include <map>

#include "compose/image_reference.h"
#include "runtime/errors.h"
#include "runtime/linux/oci_image_store.h"

namespace mirn::runtime {

namespace {

// Registries whose Distribution API answers on another host than their name.
const std::map<std::string, std::string, std::less<>>& apiHosts() {
  static const std::map<std::string, std::string, std::less<>> hosts = {
      {std::string(kDefaultRegistryDomain), "registry-1.docker.io"}};
  return hosts;
}

}  // namespace

RegistryLocation locateImage(const std::string& reference) {
  // A digest follows "@"; the rest is a name with an optional tag.
  const auto at = reference.find('@');
  const std::string named = reference.substr(0, at);
  const std::string digest = at == std::string::npos ? "" : reference.substr(at + 1);
  if (named.empty() || named.find_first_of(" \t\n@") != std::string::npos) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument, "Invalid image reference: " + reference);
  }
  if (!digest.empty()) parseDigest(digest);

  const ImageReference image(named);
  const auto canonicalName = image.canonicalName();
  const auto slash = canonicalName.find('/');
  const auto domain = canonicalName.substr(0, slash);
  const auto repository = canonicalName.substr(slash + 1);
  if (repository.empty() || image.tag().empty()) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument, "Invalid image reference: " + reference);
  }
  const auto apiHost = apiHosts().find(domain);
  RegistryLocation location;
  location.host = apiHost == apiHosts().end() ? domain : apiHost->second;
  location.repository = repository;
  if (digest.empty()) {
    location.canonical = image.canonicalReference();
    location.tagOrDigest = image.tag();
  } else {
    // A pull by digest is recorded by it; a tag beside it only named it.
    location.canonical = canonicalName + "@" + digest;
    location.tagOrDigest = digest;
  }
  return location;
}

}  // namespace mirn::runtime
