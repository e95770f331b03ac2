/*
 * Compares the method tables and the routes registered on a Router with the protobuf service
 * descriptors, row by row in declaration order. The same helper serves both services. No call is
 * made: the scripted services are there only so that routes can be registered.
 */
#include "wire/method_tables.h"
#include "wire/catalog_service.h"
#include "wire/container_engine_service.h"
#include "wire/service_descriptors.h"

#include "scripted_services.h"

#include <gtest/gtest.h>
#include <asio/thread_pool.hpp>

#include <set>
#include <string>

namespace mirn::wire {
namespace {

// Rows in streamingRows count from 1, so table[3] is looked up as row 4.
template <std::size_t N>
void expectTableMatches(const std::array<MethodInfo, N>& table, const google::protobuf::ServiceDescriptor& service,
                        const std::vector<Route>& routes, const std::set<std::size_t>& streamingRows) {
  // Both counts must hold before the loop indexes by N. A failed ASSERT leaves this helper only,
  // not the test that called it.
  ASSERT_EQ(static_cast<std::size_t>(service.method_count()), N);
  ASSERT_EQ(routes.size(), N);
  for (std::size_t i = 0; i < N; ++i) {
    const auto& method = *service.method(static_cast<int>(i));
    SCOPED_TRACE(method.full_name());
    EXPECT_EQ(table[i].service, service.full_name());
    EXPECT_EQ(table[i].name, method.name());
    EXPECT_EQ(table[i].path, "/" + service.full_name() + "/" + method.name());
    const bool streaming = streamingRows.count(i + 1) != 0;
    EXPECT_EQ(table[i].kind == MethodKind::serverStreaming, streaming);
    EXPECT_EQ(method.server_streaming(), streaming);
    EXPECT_FALSE(method.client_streaming());
    EXPECT_EQ(routes[i].method.path, table[i].path);
    EXPECT_EQ(routes[i].requestType, method.input_type());
    EXPECT_EQ(routes[i].responseType, method.output_type());
  }
}

TEST(MethodTables, EngineTableAndRoutesFollowTheServiceDescriptor) {
  // The router takes its executor from the pool, so the pool is declared first and outlives it.
  asio::thread_pool threads(1);
  Router router(threads.get_executor());
  registerRoutes(router, std::make_shared<testing::ScriptedEngine>());
  // The set lists the server-streaming rows; a method inserted before one of them shifts its
  // number.
  expectTableMatches(containerEngineMethods, containerEngineService(), router.routes(), {4, 16, 22, 23, 24, 33});
}

TEST(MethodTables, CatalogTableAndRoutesFollowTheServiceDescriptor) {
  asio::thread_pool threads(1);
  Router router(threads.get_executor());
  registerRoutes(router, std::make_shared<testing::ScriptedCatalog>());
  // The empty set demands that no catalog method streams.
  expectTableMatches(catalogServiceMethods, catalogService(), router.routes(), {});
}

}  // namespace
}  // namespace mirn::wire
