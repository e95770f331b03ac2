/*
 * Answers catalog requests by running the loader's blocking work on the pool and filling the
 * protobuf response once the coroutine resumes. The lambdas refer to the service and, where used,
 * the request without copying them, so both must outlive the awaited work. A loader failure
 * reaches the caller as an exception, except for icons, where it gives an empty response.
 */
#include "engine/services/catalog_engine_service.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logic/conversions/catalog_conversions.h"
#include "platform/unicode.h"
#include "platform/yaml/yaml_coding.h"
#include "wire/rpc_error.h"

namespace mirn {

asio::awaitable<wire::catalog_v1::ListAppsResponse> CatalogEngineService::listApps(
    const wire::catalog_v1::ListAppsRequest&, wire::CallContext&) {
  // g++ 12: a lambda passed in a co_await expression gets a name first.
  auto load = [this] { return loader_.loadAllManifests(); };
  std::vector<AppManifest> manifests = co_await runBlocking(pool_, std::move(load));
  // The stable sort leaves manifests whose names compare as equal in the order the loader returned
  // them.
  std::stable_sort(manifests.begin(), manifests.end(),
                   [](const AppManifest& a, const AppManifest& b) { return caseFoldedLess(a.name, b.name); });
  wire::catalog_v1::ListAppsResponse response;
  for (const AppManifest& manifest : manifests) *response.add_apps() = toProto(manifest);
  co_return response;
}

asio::awaitable<wire::catalog_v1::GetComposeResponse> CatalogEngineService::getCompose(
    const wire::catalog_v1::GetComposeRequest& request, wire::CallContext&) {
  // Reading and writing the document both run on the pool.
  auto loadAndWrite = [this, &request] {
    const auto [compose, version] = loader_.loadLatestCompose(request.app_id());
    // The pair owns its values, so nothing refers to the lambda's locals after it returns.
    return std::pair{encodeYaml(compose, DateStrategy::yamlTimestamp), version};
  };
  auto [yaml, version] = co_await runBlocking(pool_, std::move(loadAndWrite));
  // Protobuf string fields must hold valid UTF-8, so other text is refused here with a clear
  // status before it is put in the response.
  if (!isValidUtf8(yaml)) throw wire::RpcError(grpc::StatusCode::INTERNAL, "Failed to encode compose YAML");
  wire::catalog_v1::GetComposeResponse response;
  response.set_compose_yaml(std::move(yaml));
  response.set_version(std::move(version));
  co_return response;
}

asio::awaitable<wire::catalog_v1::GetAppIconResponse> CatalogEngineService::getAppIcon(
    const wire::catalog_v1::GetAppIconRequest& request, wire::CallContext&) {
  // Declared outside the try so that it stays empty when the load throws and the response can
  // still be built below.
  std::optional<CatalogLoader::IconData> icon;
  try {
    auto load = [this, &request] { return loader_.loadIconData(request.app_id()); };
    icon = co_await runBlocking(pool_, std::move(load));
  } catch (const std::exception&) {
    // Every miss is the empty answer.
  }
  wire::catalog_v1::GetAppIconResponse response;
  if (icon) {
    response.set_icon_data(std::move(icon->data));
    response.set_mime_type(std::move(icon->mimeType));
  }
  co_return response;
}

}  // namespace mirn
