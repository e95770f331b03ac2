/*
 * Gives the command line its catalog data through a replaceable client. The live client sends each
 * call to the engine over a new EngineClient, while the preview and mock clients answer from
 * values held in memory. One process-wide pointer, guarded by a mutex, selects the client in use;
 * it starts as the live one. The live icon client looks that pointer up on each call, so a
 * replacement also reaches icon clients made earlier.
 */
#include "cli/catalog_client.h"

#include <asio/this_coro.hpp>

#include <mutex>

#include "cli/engine_connection.h"
#include "logic/engine_client.h"
#include "platform/yaml/yaml_coding.h"

namespace mirn::cli {

namespace {

// Turns a call with a result into one without, the form handed to withinConnectionLimit. The
// caller's optional must outlive the call, since it is written on completion.
template <class T>
asio::awaitable<void> storeResult(asio::awaitable<T> call, std::optional<T>& result) {
  result.emplace(co_await std::move(call));
}

// One call of a fresh client on the default socket, bounded by the engine
// connection's limit: a socket file with nothing listening behind it would
// otherwise keep the call waiting for good.
template <class T, class Call>
asio::awaitable<T> askEngine(Call call) {
  // The client and the result below live in this coroutine's frame, so they stay valid while the
  // call is suspended.
  const auto client = EngineClient::create(co_await asio::this_coro::executor);
  std::optional<T> result;
  auto stored = storeResult(call(*client), result);
  co_await withinConnectionLimit(std::move(stored));
  // Dereferenced without a check: this relies on withinConnectionLimit returning normally only
  // after the call has stored its result.
  co_return std::move(*result);
}

// Returns a copy of the first match, so the answer stays valid after the list is gone.
std::optional<AppManifest> findManifest(const std::vector<AppManifest>& manifests, const std::string& id) {
  for (const auto& manifest : manifests) {
    if (manifest.id == id) return manifest;
  }
  return std::nullopt;
}

constexpr const char* kSampleCompose = R"(services:
  app:
    image: sample/app:latest
    environment:
      API_TOKEN: ${API_TOKEN}
      WEBHOOK_SECRET: ${WEBHOOK_SECRET}
      REPO_URL: ${REPO_URL}
x-mirn:
  variables:
    API_TOKEN:
      source: userProvided
      description: Your API token for authentication. Get this from your account settings.
    WEBHOOK_SECRET:
      source: userProvided
      description: Secret key for webhook signature verification.
    REPO_URL:
      source: userProvided
      description: The full URL of your repository, for example https://example.com/team/project.git.
)";

std::mutex clientMutex;
// Hands out a reference to the shared pointer itself, so callers must hold clientMutex while they
// read or replace it. The live client is made on first use.
std::shared_ptr<const CatalogClientProtocol>& currentClient() {
  static std::shared_ptr<const CatalogClientProtocol> client = std::make_shared<LiveCatalogClient>();
  return client;
}

}  // namespace

asio::awaitable<std::vector<AppManifest>> LiveCatalogClient::allManifests() const {
  auto call = [](EngineClient& client) { return client.listCatalogApps(); };
  co_return co_await askEngine<std::vector<AppManifest>>(call);
}

asio::awaitable<std::optional<AppManifest>> LiveCatalogClient::manifest(std::string id) const {
  // Fetches the whole list and searches it here; an unknown id gives nothing, while a failed
  // engine call still throws.
  const auto manifests = co_await allManifests();
  co_return findManifest(manifests, id);
}

asio::awaitable<MirnCompose> LiveCatalogClient::compose(std::string templateId, std::string version) const {
  // Captures this coroutine's parameters by reference, which is valid because the call is awaited
  // before they go away. It moves the strings out, so it may run only once.
  auto call = [&](EngineClient& client) {
    return client.getCatalogCompose(std::move(templateId), std::move(version));
  };
  auto answer = co_await askEngine<std::pair<MirnCompose, std::string>>(call);
  co_return std::move(answer.first);
}

asio::awaitable<std::optional<std::string>> LiveCatalogClient::iconData(std::string appId) const {
  auto call = [&](EngineClient& client) { return client.getCatalogAppIcon(std::move(appId)); };
  co_return co_await askEngine<std::optional<std::string>>(call);
}

const AppManifest& PreviewCatalogClient::sampleManifest() {
  static const AppManifest manifest{
      .id = "sample-required-variables",
      .name = "Sample App (Required Variables)",
      .tagline = "A sample app showcasing required configuration",
      .description = "This preview app demonstrates required variables during installation.",
      .icon = "gearshape.2.fill",
      .category = AppCategory::development,
      .tags = {"sample", "preview"},
      .features = {"Required variables"},
      .version = "1.0.0",
  };
  return manifest;
}

const MirnCompose& PreviewCatalogClient::sampleCompose() {
  // Decoded once, on first use; later calls return the same document.
  static const MirnCompose compose = decodeYaml<MirnCompose>(kSampleCompose, DateStrategy::yamlTimestamp);
  return compose;
}

asio::awaitable<std::vector<AppManifest>> PreviewCatalogClient::allManifests() const {
  co_return std::vector<AppManifest>{sampleManifest()};
}

asio::awaitable<std::optional<AppManifest>> PreviewCatalogClient::manifest(std::string id) const {
  // The temporary list lasts until the end of this statement, which is enough because findManifest
  // returns a copy.
  co_return findManifest({sampleManifest()}, id);
}

// Ignores the template and version asked for, so an unknown id still gets the sample document.
asio::awaitable<MirnCompose> PreviewCatalogClient::compose(std::string, std::string) const {
  co_return sampleCompose();
}

asio::awaitable<std::optional<std::string>> PreviewCatalogClient::iconData(std::string) const {
  co_return std::nullopt;
}

MockCatalogClient::MockCatalogClient(std::vector<AppManifest> manifests, MirnCompose compose)
    : manifests_(std::move(manifests)), compose_(std::move(compose)) {}

MockCatalogClient MockCatalogClient::testValue() {
  static const MirnCompose compose =
      decodeYaml<MirnCompose>("services:\n  app:\n    image: example:latest\n", DateStrategy::yamlTimestamp);
  return MockCatalogClient({AppManifest::preview()}, compose);
}

asio::awaitable<std::vector<AppManifest>> MockCatalogClient::allManifests() const { co_return manifests_; }

// Unlike compose, this does look at the id: one outside the given manifests yields nothing.
asio::awaitable<std::optional<AppManifest>> MockCatalogClient::manifest(std::string id) const {
  co_return findManifest(manifests_, id);
}

asio::awaitable<MirnCompose> MockCatalogClient::compose(std::string, std::string) const { co_return compose_; }

asio::awaitable<std::optional<std::string>> MockCatalogClient::iconData(std::string) const {
  co_return std::nullopt;
}

std::shared_ptr<const CatalogClientProtocol> catalogClient() {
  const std::lock_guard lock(clientMutex);
  // The returned copy shares ownership, so a client replaced during a call lives until its last
  // holder lets go.
  return currentClient();
}

void setCatalogClient(std::shared_ptr<const CatalogClientProtocol> client) {
  const std::lock_guard lock(clientMutex);
  // The old client may be destroyed here with the lock held, so its destructor must not call
  // catalogClient or setCatalogClient.
  currentClient() = std::move(client);
}

AppIconClient AppIconClient::live() {
  // The lambda captures nothing: the id is a parameter and is kept in the coroutine's own frame,
  // so the call does not depend on the lambda object's lifetime.
  return {[](std::string appId) -> asio::awaitable<std::optional<std::string>> {
    try {
      // Holding the pointer in a local keeps the client alive across the suspension below.
      const auto client = catalogClient();
      co_return co_await client->iconData(std::move(appId));
    } catch (const std::exception&) {
      // A failed lookup reads the same as an app without an icon, so callers need not handle
      // engine errors.
      co_return std::nullopt;
    }
  }};
}

AppIconClient AppIconClient::none() {
  return {[](std::string) -> asio::awaitable<std::optional<std::string>> { co_return std::nullopt; }};
}

}  // namespace mirn::cli
