/*
 * Sends the three catalog calls by handing the shared channel, the method's path from the catalog
 * table, the request and the options to callUnary. The response type is written out and the path
 * is picked by index, so the two must belong to the same method.
 */
#include "wire/catalog_service_client.h"

#include "wire/method_tables.h"
#include "wire/unary_call.h"

#include <string>

namespace mirn::wire {

asio::awaitable<UnaryResponse<catalog_v1::ListAppsResponse>> CatalogServiceClientStub::listApps(
    ClientRequest<catalog_v1::ListAppsRequest> request, CallOptions options) {
  return callUnary<catalog_v1::ListAppsResponse>(client_, std::string(catalogServiceMethods[0].path),
                                                 std::move(request), std::move(options));
}

asio::awaitable<UnaryResponse<catalog_v1::GetComposeResponse>> CatalogServiceClientStub::getCompose(
    ClientRequest<catalog_v1::GetComposeRequest> request, CallOptions options) {
  return callUnary<catalog_v1::GetComposeResponse>(client_, std::string(catalogServiceMethods[1].path),
                                                   std::move(request), std::move(options));
}

asio::awaitable<UnaryResponse<catalog_v1::GetAppIconResponse>> CatalogServiceClientStub::getAppIcon(
    ClientRequest<catalog_v1::GetAppIconRequest> request, CallOptions options) {
  // Entry 2 is also the one that the server side registers for getAppIcon.
  return callUnary<catalog_v1::GetAppIconResponse>(client_, std::string(catalogServiceMethods[2].path),
                                                   std::move(request), std::move(options));
}

}  // namespace mirn::wire
