/*
 * Turns a reference into the names a pull needs: the registry's domain, the host that answers for
 * it, the repository, and the tag or digest to ask for. locateImage splits and completes the text,
 * and locateImageToPull runs it first, then holds the parts to the reference grammar. Both report
 * a bad reference as an invalidArgument RuntimeError.
 */
#include <map>

#include "compose/image_reference.h"
#include "runtime/errors.h"
#include "runtime/linux/oci_image_store.h"
#include "runtime/linux/reference_grammar.h"

namespace mirn::runtime {

namespace {

// Registries whose Distribution API answers on another host than their name.
const std::map<std::string, std::string, std::less<>>& apiHosts() {
  // Built on the first call and shared from then on; std::less<> allows a lookup without making a
  // std::string key.
  static const std::map<std::string, std::string, std::less<>> hosts = {
      {std::string(kDefaultRegistryDomain), "registry-1.docker.io"}};
  return hosts;
}

[[noreturn]] void refuse(const std::string& reference, const std::string& why) {
  throw RuntimeError(RuntimeErrorCode::invalidArgument, "Invalid image reference " + reference + ": " + why);
}

}  // namespace

RegistryLocation locateImage(const std::string& reference) {
  // A digest follows "@"; the rest is a name with an optional tag.
  const auto at = reference.find('@');
  // Without an "@", `at` is npos and substr takes the whole reference.
  const std::string named = reference.substr(0, at);
  const std::string digest = at == std::string::npos ? "" : reference.substr(at + 1);
  if (named.empty() || named.find_first_of(" \t\n@") != std::string::npos) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument, "Invalid image reference: " + reference);
  }
  // Called for its check alone; the digest is used below as it was written.
  if (!digest.empty()) parseDigest(digest);

  const ImageReference image(named);
  const auto canonicalName = image.canonicalName();
  const auto slash = canonicalName.find('/');
  const auto domain = canonicalName.substr(0, slash);
  const auto repository = canonicalName.substr(slash + 1);
  // A tag is required even beside a digest, so location.tag is filled in either way.
  if (repository.empty() || image.tag().empty()) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument, "Invalid image reference: " + reference);
  }
  const auto apiHost = apiHosts().find(domain);
  RegistryLocation location;
  location.domain = domain;
  location.tag = image.tag();
  // A registry missing from the table answers on its own name. The domain is kept apart from the
  // host, so canonical names don't change with it.
  location.host = apiHost == apiHosts().end() ? domain : apiHost->second;
  location.repository = repository;
  if (digest.empty()) {
    location.canonical = image.canonicalReference();
    location.tagOrDigest = image.tag();
  } else {
    // A pull by digest is recorded by it; a tag beside it only named it.
    location.canonical = canonicalName + "@" + digest;
    // For "name:1.2@" and a digest, the digest is what gets asked for and "1.2" stays in
    // location.tag only.
    location.tagOrDigest = digest;
  }
  return location;
}

RegistryLocation locateImageToPull(const std::string& reference) {
  // The domain is checked below rather than the host, which is either that same text or a fixed
  // entry of the table.
  auto location = locateImage(reference);
  // Only parts that follow the reference grammar go into a URL.
  if (!isRegistryHost(location.domain)) {
    refuse(reference, "the registry " + location.domain + " is not a host name or address");
  }
  if (!isRepositoryPath(location.repository)) {
    refuse(reference, "the repository " + location.repository +
                          " must be lower-case letters and digits, separated by '.', '_', '__', '-' or '/'");
  }
  // Checked for a pull by digest too, though tagOrDigest then holds no tag.
  if (!isTag(location.tag)) {
    refuse(reference, "a tag is at most 128 letters, digits, '_', '.' and '-', and starts with neither '.' nor '-'");
  }
  return location;
}

}  // namespace mirn::runtime
