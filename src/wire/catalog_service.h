// The server side of vantorell.catalog.v1.CatalogService: an implementation of
// `CatalogServiceSimpleInterface` serves every method of the service once its
// routes are registered with the router.
#pragma once

#include "vantorell/catalog/v1/catalog.pb.h"
#include "wire/call_context.h"
#include "wire/response_writer.h"
#include "wire/router.h"

#include <asio/awaitable.hpp>

#include <memory>

namespace mirn::wire {

namespace catalog_v1 = ::vantorell::catalog::v1;

// Operations take the request message and the call's context; server-streaming
// ones also take the writer of their response messages, and the stream ends
// when they return. An RpcError thrown ends the call with its status; any
// other error ends it with UNKNOWN and is not sent.
class CatalogServiceSimpleInterface {
 public:
  virtual ~CatalogServiceSimpleInterface() = default;

  virtual asio::awaitable<catalog_v1::ListAppsResponse> listApps(const catalog_v1::ListAppsRequest& request,
                                                                 CallContext& context) = 0;
  virtual asio::awaitable<catalog_v1::GetComposeResponse> getCompose(const catalog_v1::GetComposeRequest& request,
                                                                     CallContext& context) = 0;
  virtual asio::awaitable<catalog_v1::GetAppIconResponse> getAppIcon(const catalog_v1::GetAppIconRequest& request,
                                                                     CallContext& context) = 0;
};

// Adds one route per method, in table order.
void registerRoutes(Router& router, std::shared_ptr<CatalogServiceSimpleInterface> service);

}  // namespace mirn::wire
