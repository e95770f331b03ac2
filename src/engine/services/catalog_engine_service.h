// The engine's catalog service: the templates of one catalog, read afresh on
// every call through a CatalogLoader (nothing is cached, so a catalog changed
// on disk is served from the next call on).
//
// It keeps no state, so it needs no strand; the loader's file reads run on a
// pool and are awaited. It logs nothing. Errors of the loader and of the YAML
// writer are passed on unconverted, so clients see them as UNKNOWN.
#pragma once

#include <asio/thread_pool.hpp>

#include "catalog/catalog_loader.h"
#include "platform/worker_pool.h"
#include "wire/catalog_service.h"

namespace mirn {

class CatalogEngineService final : public wire::CatalogServiceSimpleInterface {
 public:
  explicit CatalogEngineService(CatalogLoader loader, asio::thread_pool& pool = workerPool())
      : loader_(std::move(loader)), pool_(pool) {}

  // Every manifest, sorted by name case-insensitively and stably: names that
  // differ only in case keep the loader's order.
  asio::awaitable<wire::catalog_v1::ListAppsResponse> listApps(const wire::catalog_v1::ListAppsRequest& request,
                                                               wire::CallContext& context) override;
  // The newest compose document, written afresh as YAML, and its version,
  // whatever version the request names.
  asio::awaitable<wire::catalog_v1::GetComposeResponse> getCompose(const wire::catalog_v1::GetComposeRequest& request,
                                                                   wire::CallContext& context) override;
  // Never fails: a template without a readable icon, an unknown id or a
  // missing catalog gives empty data and an empty type.
  asio::awaitable<wire::catalog_v1::GetAppIconResponse> getAppIcon(const wire::catalog_v1::GetAppIconRequest& request,
                                                                   wire::CallContext& context) override;

 private:
  const CatalogLoader loader_;
  asio::thread_pool& pool_;
};

}  // namespace mirn
