/*
 * Pairs each catalog table entry with the operation that serves it; the index and the member
 * function must agree, or a path's calls reach the wrong operation.
 */
#include "wire/catalog_service.h"

#include "wire/method_tables.h"
#include "wire/route.h"

namespace mirn::wire {

void registerRoutes(Router& router, const std::shared_ptr<CatalogServiceSimpleInterface> service) {
  router.addRoute(unaryRoute(catalogServiceMethods[0], service, &CatalogServiceSimpleInterface::listApps));
  router.addRoute(unaryRoute(catalogServiceMethods[1], service, &CatalogServiceSimpleInterface::getCompose));
  router.addRoute(unaryRoute(catalogServiceMethods[2], service, &CatalogServiceSimpleInterface::getAppIcon));
}

}  // namespace mirn::wire
