/*
 * Checks how the host-side context turns port overrides and exposed ports into a base URL, and
 * that it reports commands as passed without running them.
 */
#include "logic/host_health_check_context.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace mirn {
namespace {

using Protocol = ExposedPort::TransportProtocol;

ExposedPort port(std::int64_t container, std::optional<std::int64_t> host, Protocol protocol = Protocol::tcp) {
  return {container, host, protocol, std::nullopt};
}

TEST(HostHealthCheckContext, BaseURL) {
  struct Case {
    std::string name;
    std::map<std::string, std::int32_t> overrides;
    std::vector<ExposedPort> ports;
    std::optional<std::string> url;
  };
  // Override keys read container/port/protocol. An override for any listed TCP port wins, so
  // "web/9000/tcp" beats the 18080 of the port before it. Otherwise the first TCP port alone
  // decides: port 80 without a host port gives no URL, even though 81 has one.
  const Case cases[] = {
      {"override wins over the first port's host port",
       {{"web/9000/tcp", 19000}},
       {port(8080, 18080), port(9000, std::nullopt)},
       "http://localhost:19000"},
      {"udp first, tcp second", {}, {port(53, 53, Protocol::udp), port(443, 8443)}, "http://localhost:8443"},
      {"first tcp port without host port", {}, {port(80, std::nullopt), port(81, 8081)}, std::nullopt},
      {"no ports", {}, {}, std::nullopt},
      {"udp override is not looked at", {{"web/53/udp", 1053}}, {port(53, 53, Protocol::udp)}, std::nullopt},
      {"override of another container", {{"db/80/tcp", 1080}}, {port(80, 8080)}, "http://localhost:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HostHealthCheckContext(c.overrides).resolveHTTPBaseURL("web", c.ports), c.url);
  }
}

TEST(HostHealthCheckContext, CommandsPassAsSkipped) {
  asio::io_context io;
  const HostHealthCheckContext context;
  // The future is filled only while io runs, so get() before io.run() would block this single
  // thread for good.
  auto outcome = asio::co_spawn(io, context.executeCommand({"a", "b"}, "web", 5), asio::use_future);
  io.run();
  const HealthCheckCommandResult result = outcome.get();
  EXPECT_TRUE(result.passed);
  EXPECT_EQ(result.output, "Skipped (command exec not supported from host): a b");
}

}  // namespace
}  // namespace mirn
