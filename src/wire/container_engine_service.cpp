/*
 * Connects the service's operations to the router: each call takes one row of
 * containerEngineMethods, the shared service object and a pointer to a member function, builds a
 * route from them and adds it. The row carries the path and the call kind, and the member function
 * does the work. Rows are picked by number, so the table, the interface and the calls here have to
 * keep the same order. The 29 operations that return one response go through unaryRoute, and the 6
 * that take a ResponseWriter go through streamingRoute.
 */
#include "wire/container_engine_service.h"

#include "wire/method_tables.h"
#include "wire/route.h"

namespace mirn::wire {

// Every route is built from the same shared_ptr, so one implementation object answers all 35
// methods and any state it holds is shared between calls. The const keeps the calls below from
// moving the pointer away, which would leave later routes with null. A const on a by-value
// parameter is not part of the signature, so this still matches the header's declaration.
void registerRoutes(Router& router, const std::shared_ptr<ContainerEngineSimpleInterface> service) {
  // The index and the member have to mean the same method: row 0 holds the path ending in "/Ping"
  // and goes with ping. All rows have the type MethodInfo, so a wrong index still compiles and
  // ties the operation to another method's path.
  router.addRoute(unaryRoute(containerEngineMethods[0], service, &ContainerEngineSimpleInterface::ping));
  router.addRoute(unaryRoute(containerEngineMethods[1], service, &ContainerEngineSimpleInterface::pullImage));
  router.addRoute(unaryRoute(containerEngineMethods[2], service, &ContainerEngineSimpleInterface::imageExists));
  // Row 3 is marked serverStreaming, and installInstance takes a writer and returns
  // awaitable<void>, so it needs streamingRoute. The helper chosen has to agree with both the
  // row's kind and the member's signature.
  router.addRoute(streamingRoute(containerEngineMethods[3], service, &ContainerEngineSimpleInterface::installInstance));
  router.addRoute(unaryRoute(containerEngineMethods[4], service, &ContainerEngineSimpleInterface::createInstance));
  router.addRoute(unaryRoute(containerEngineMethods[5], service, &ContainerEngineSimpleInterface::startInstance));
  router.addRoute(unaryRoute(containerEngineMethods[6], service, &ContainerEngineSimpleInterface::stopInstance));
  router.addRoute(unaryRoute(containerEngineMethods[7], service, &ContainerEngineSimpleInterface::removeInstance));
  router.addRoute(unaryRoute(containerEngineMethods[8], service, &ContainerEngineSimpleInterface::listInstances));
  router.addRoute(unaryRoute(containerEngineMethods[9], service, &ContainerEngineSimpleInterface::setAutoStart));
  router.addRoute(unaryRoute(containerEngineMethods[10], service, &ContainerEngineSimpleInterface::renameInstance));
  router.addRoute(unaryRoute(containerEngineMethods[11], service, &ContainerEngineSimpleInterface::dismissNotice));
  router.addRoute(unaryRoute(containerEngineMethods[12], service, &ContainerEngineSimpleInterface::restoreAllNotices));
  router.addRoute(unaryRoute(containerEngineMethods[13], service, &ContainerEngineSimpleInterface::setInstanceOrder));
  router.addRoute(unaryRoute(containerEngineMethods[14], service, &ContainerEngineSimpleInterface::getLogs));
  router.addRoute(streamingRoute(containerEngineMethods[15], service, &ContainerEngineSimpleInterface::streamLogs));
  router.addRoute(unaryRoute(containerEngineMethods[16], service, &ContainerEngineSimpleInterface::exec));
  router.addRoute(unaryRoute(containerEngineMethods[17], service, &ContainerEngineSimpleInterface::startProcess));
  router.addRoute(unaryRoute(containerEngineMethods[18], service, &ContainerEngineSimpleInterface::waitProcess));
  router.addRoute(unaryRoute(containerEngineMethods[19], service, &ContainerEngineSimpleInterface::resizeProcess));
  router.addRoute(unaryRoute(containerEngineMethods[20], service, &ContainerEngineSimpleInterface::killProcess));
  // Rows 21 to 23 are three streaming methods in succession; unary ones resume at row 24.
  router.addRoute(
      streamingRoute(containerEngineMethods[21], service, &ContainerEngineSimpleInterface::streamInstanceState));
  router.addRoute(
      streamingRoute(containerEngineMethods[22], service, &ContainerEngineSimpleInterface::streamAllInstancesState));
  router.addRoute(
      streamingRoute(containerEngineMethods[23], service, &ContainerEngineSimpleInterface::streamStatistics));
  router.addRoute(
      unaryRoute(containerEngineMethods[24], service, &ContainerEngineSimpleInterface::getPortConfiguration));
  router.addRoute(
      unaryRoute(containerEngineMethods[25], service, &ContainerEngineSimpleInterface::setPortConfiguration));
  router.addRoute(
      unaryRoute(containerEngineMethods[26], service, &ContainerEngineSimpleInterface::getEnvConfiguration));
  router.addRoute(
      unaryRoute(containerEngineMethods[27], service, &ContainerEngineSimpleInterface::setEnvConfiguration));
  router.addRoute(unaryRoute(containerEngineMethods[28], service, &ContainerEngineSimpleInterface::getEnvHistory));
  router.addRoute(
      unaryRoute(containerEngineMethods[29], service, &ContainerEngineSimpleInterface::rollbackEnvConfiguration));
  router.addRoute(
      unaryRoute(containerEngineMethods[30], service, &ContainerEngineSimpleInterface::getResourceConfiguration));
  router.addRoute(
      unaryRoute(containerEngineMethods[31], service, &ContainerEngineSimpleInterface::setResourceConfiguration));
  // Row 32 is the last streaming row, after 3, 15, 21, 22 and 23.
  router.addRoute(
      streamingRoute(containerEngineMethods[32], service, &ContainerEngineSimpleInterface::streamConfigurationChanges));
  router.addRoute(unaryRoute(containerEngineMethods[33], service, &ContainerEngineSimpleInterface::shutdown));
  // Index 34 is the last of the 35 rows. The array's operator[] does not check its index, so a
  // further route needs its table row added first.
  router.addRoute(unaryRoute(containerEngineMethods[34], service, &ContainerEngineSimpleInterface::checkLocalNetwork));
}

}  // namespace mirn::wire
