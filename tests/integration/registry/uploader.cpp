/*
 * Talks to a registry's HTTP API directly through libcurl, so blobs and manifests arrive byte for
 * byte as the test made them. pushImage builds a config and hands it to pushImageWithConfig, which
 * uploads config and layers, collects their descriptors in a manifest and pushes that last, since
 * a registry may refuse a manifest whose blobs it lacks. Requests go through send(), which throws
 * on failure, so a returned descriptor means the registry accepted the content.
 */
#include "registry/uploader.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/json_coding.h"
#include "runtime/linux/sha256.h"

namespace mirn::testing {

namespace {

struct Answer {
  long status = 0;
  std::string location;
};

// libcurl calls this for each header line, without a terminating NUL, hence the explicit length.
// "Location:" has nine characters; "location: /v2/x" followed by CR and LF is stored as "/v2/x".
// Other lines pass unnoticed, but their full size must still be returned or the transfer fails.
std::size_t keepLocation(char* data, std::size_t size, std::size_t count, void* user) {
  const std::string line(data, size * count);
  if (line.size() > 9 && (line.rfind("Location:", 0) == 0 || line.rfind("location:", 0) == 0)) {
    auto value = line.substr(9);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<Answer*>(user)->location = value;
  }
  return size * count;
}

std::size_t discardResponse(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// CURLOPT_POSTFIELDS makes the request carry a body, and CURLOPT_CUSTOMREQUEST only replaces the
// method word, so POST and PUT share one path. libcurl does not copy the body, which has to live
// until the transfer ends.
Answer send(const std::string& method, const std::string& url, const std::string& contentType, const std::string& body) {
  CURL* easy = curl_easy_init();
  Answer answer;
  curl_slist* headers = nullptr;
  if (!contentType.empty()) headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  // The explicit size lets a body contain zero bytes, where libcurl would otherwise measure it
  // with strlen.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, keepLocation);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardResponse);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  const auto code = curl_easy_perform(easy);
  // The status belongs to the handle, so it is read before cleanup; both throws come after
  // cleanup, so neither leaks the handle or the headers.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) throw std::runtime_error(method + " " + url + ": " + curl_easy_strerror(code));
  // Integer division keeps the class of the status: 201 gives 2 and passes, 404 gives 4 and
  // throws. A redirect gives 3 and throws as well, as libcurl is not told to follow it.
  if (answer.status / 100 != 2) throw std::runtime_error(method + " " + url + ": HTTP " + std::to_string(answer.status));
  return answer;
}

}  // namespace

RegistryUploader::RegistryUploader(std::string host) : host_(std::move(host)) {}

// Uploads in two steps: the POST opens an upload and learns its address from the Location header,
// then the PUT sends all the bytes there with the digest that completes it.
runtime::Descriptor RegistryUploader::pushBlob(const std::string& repository, const std::string& bytes,
                                               const std::string& mediaType) {
  const auto digest = runtime::Sha256::of(bytes);
  const auto started = send("POST", "http://" + host_ + "/v2/" + repository + "/blobs/uploads/", "", "");
  auto location = started.location;
  // The Location may be a full URL or only a path; a path gets the scheme and host put before it.
  if (location.rfind("http", 0) != 0) location = "http://" + host_ + location;
  // The upload address may carry a query of its own: "/u/1?s=a" continues with "&digest=", while
  // "/u/1" needs "?digest=".
  location += (location.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + digest;
  send("PUT", location, "application/octet-stream", bytes);
  return runtime::Descriptor{mediaType, digest, static_cast<std::int64_t>(bytes.size()), std::nullopt};
}

// An empty `reference` pushes the manifest under its own digest, without a tag. The digest covers
// exactly the bytes sent, so they must not be serialised again in between.
runtime::Descriptor RegistryUploader::pushManifest(const std::string& repository, const std::string& reference,
                                                   const std::string& mediaType, const std::string& bytes) {
  const auto digest = runtime::Sha256::of(bytes);
  send("PUT", "http://" + host_ + "/v2/" + repository + "/manifests/" + (reference.empty() ? digest : reference),
       mediaType, bytes);
  return runtime::Descriptor{mediaType, digest, static_cast<std::int64_t>(bytes.size()), std::nullopt};
}

runtime::Descriptor RegistryUploader::pushImage(const std::string& repository, const std::string& tag,
                                                const std::vector<LayerBlob>& layers, const runtime::Platform& platform,
                                                const std::string& manifestMediaType) {
  // diff_ids stays empty however many layers follow; a test that needs them passes its own config
  // to pushImageWithConfig.
  Json config = {{"architecture", platform.architecture}, {"os", platform.os},
                           {"config", {{"Cmd", {"/bin/sh"}}}}, {"rootfs", {{"type", "layers"}, {"diff_ids", Json::array()}}}};
  if (platform.variant) config["variant"] = *platform.variant;
  return pushImageWithConfig(repository, tag, config.dump(), layers, manifestMediaType);
}

runtime::Descriptor RegistryUploader::pushImageWithConfig(const std::string& repository, const std::string& tag,
                                                          const std::string& config, const std::vector<LayerBlob>& layers,
                                                          const std::string& manifestMediaType) {
  // Only the Docker manifest type selects the Docker config type; other values get the OCI one.
  const bool docker = manifestMediaType == runtime::media_types::dockerManifest;
  const auto configDescriptor = pushBlob(
      repository, config, std::string(docker ? runtime::media_types::dockerConfig : runtime::media_types::ociConfig));
  Json manifest = {{"schemaVersion", 2}, {"mediaType", manifestMediaType}};
  manifest["config"] = encodeToJson(configDescriptor, DateStrategy::iso8601);
  manifest["layers"] = Json::array();
  for (const auto& layer : layers) {
    manifest["layers"].push_back(encodeToJson(pushBlob(repository, layer.bytes, layer.mediaType), DateStrategy::iso8601));
  }
  return pushManifest(repository, tag, manifestMediaType, manifest.dump());
}

runtime::Descriptor RegistryUploader::pushIndex(const std::string& repository, const std::string& tag,
                                                const std::vector<runtime::Descriptor>& manifests,
                                                const std::string& mediaType) {
  Json index = {{"schemaVersion", 2}, {"mediaType", mediaType}, {"manifests", Json::array()}};
  // Only descriptors are written here; the manifests themselves have to be pushed to the
  // repository beforehand.
  for (const auto& manifest : manifests) index["manifests"].push_back(encodeToJson(manifest, DateStrategy::iso8601));
  return pushManifest(repository, tag, mediaType, index.dump());
}

}  // namespace mirn::testing
